// Attribute reads resolved once per type and reused while nothing they
// depend on changed, the way the interpreter's specialising instructions
// reuse a look-up: a class attribute (`cls.name`), an enum member's `value`,
// and an attribute kept in an instance's own __dict__.
//
// A cache belongs to one place in a module (declared at namespace scope,
// like vk::Name) and remembers one type at a time, per thread (PerThread:
// one copy under the interpreter lock, one per thread without it). It holds
// strong references to what it remembers, so a freed type can never be
// mistaken for a new one at the same address, and it gives exactly what the
// plain read gives: whenever something could intercept the read, it steps
// aside and reads the ordinary way. A fill reads the types' tags before its
// look-ups and again after them, before running any code, and keeps nothing
// unless they are the same: a change made meanwhile (by another thread, or
// by code the fill runs afterwards) makes the next read look again.
#pragma once

#include <utility>

#include "frame/calls.hpp"
#include "frame/constants.hpp"
#include "frame/per_thread.hpp"
#include "frame/ref.hpp"

namespace vk {

// The version tags of a class and its metaclass, read before running code.
struct ClassTagValues {
  unsigned int cls_tag = 0;
  unsigned int meta_tag = 0;
  // False when either type has no valid tag.
  explicit operator bool() const { return cls_tag && meta_tag; }
};

// A class and its metaclass, held, with the version tags they had when taken.
class ClassTags {
 public:
  // Whether `cls` is the class taken and neither tag changed since.
  bool match(PyObject* cls) const {
    return cls == cls_ && cls_ && Py_TYPE(cls) == meta_ &&
           compat::type_tag(reinterpret_cast<PyTypeObject*>(cls)) == cls_tag_ &&
           compat::type_tag(meta_) == meta_tag_;
  }
  // The tags of `cls` and its metaclass now (assigning them if need be), read
  // before the look-ups the cached values come from.
  static ClassTagValues read(PyObject* cls);
  // Whether `cls` and its metaclass still have the tags read before the
  // look-ups (so nothing changed them meanwhile); read before running code.
  static bool unchanged(PyObject* cls, ClassTagValues before);
  // Remembers `cls` with tags read earlier: if the class changed since, or
  // got another metaclass, the tags no longer match (tags are never reused).
  void set(PyObject* cls, ClassTagValues tags);
  // Forgets the class (dropping the references last, since that may run code).
  void clear();

 private:
  PyObject* cls_ = nullptr;
  PyTypeObject* meta_ = nullptr;
  unsigned int cls_tag_ = 0;
  unsigned int meta_tag_ = 0;
};

// What `cls.<name>` gives when the read is plain: the metaclass looks the
// name up the stock way (its __getattribute__ is type's own; a __getattr__
// beside it runs only for a missing attribute), has no data descriptor of
// that name, and the class (or a base) holds the name as a value without a
// __get__. A new reference; null, without an exception, whenever the read is
// not plain. Runs no code.
Owned plain_class_attr(PyObject* cls, PyObject* name);

// The entry `name` of the first class in type's MRO that has it, before any
// binding (a new reference); null, without an exception, when none has it.
// Runs no code.
Owned mro_entry(PyTypeObject* type, PyObject* name);

// cls.<name>, reused while the class and its metaclass are unchanged.
class ClassAttr {
  struct State;

 public:
  explicit ClassAttr(const Name& name) : name_(name) {}
  ClassAttr(const ClassAttr&) = delete;
  ClassAttr& operator=(const ClassAttr&) = delete;

  // getattr(cls, name): a new reference, or empty with the exception set.
  Owned read(PyObject* cls) {
    State* s = state_.get();
    if (s && s->tags.match(cls)) return ref(s->value);
    return fill(s, cls);
  }

  // The same value, held for the guard's scope without a reference of its
  // own when this thread's cache has it: the cache's reference keeps it
  // alive, since only this thread releases it and no fill of this cache
  // replaces it while a guard holds it. (On a free-threaded build a
  // reference taken is an atomic add on a word the other threads taking the
  // same value share.) Empty, with the exception set, when the read failed.
  class Held {
   public:
    Held(Held&& other) noexcept
        : pinned_(std::exchange(other.pinned_, nullptr)),
          value_(other.value_),
          owned_(std::move(other.owned_)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (pinned_) --pinned_->pins;
    }
    PyObject* get() const { return value_; }
    operator PyObject*() const { return value_; }

   private:
    friend class ClassAttr;
    explicit Held(State* pinned) : pinned_(pinned), value_(pinned->value) { ++pinned->pins; }
    explicit Held(Owned owned) : value_(owned.get()), owned_(std::move(owned)) {}
    State* pinned_ = nullptr;
    PyObject* value_;
    Owned owned_;
  };
  Held hold(PyObject* cls) {
    State* s = state_.get();
    if (s && s->tags.match(cls)) return Held(s);
    return Held(fill(s, cls));
  }

 private:
  struct State {
    ClassTags tags;
    PyObject* value;
    unsigned int pins;  // Held guards using value
    void clear();
  };
  Owned fill(State* s, PyObject* cls);

  const Name& name_;
  PerThread<State> state_;
};

// member.value for an enum member. Enum's stock `value` is an enum.property
// whose fget returns self._value_; while the member's class and the
// property's class keep their tags, the property keeps that fget and the
// fget its code, the answer is the member's own `_value_` entry. Anything
// else (a subclass's own `value`, a member named `value`, a metaclass or
// class hook, a data descriptor for `_value_`, no `_value_` entry) reads the
// ordinary way.
class EnumValue {
 public:
  EnumValue() = default;
  EnumValue(const EnumValue&) = delete;
  EnumValue& operator=(const EnumValue&) = delete;

  // getattr(member, "value"): a new reference, or empty with the exception set.
  Owned read(PyObject* member);

 private:
  struct State {
    PyTypeObject* type;
    unsigned int type_tag;
    PyObject* property;
    PyTypeObject* property_type;
    unsigned int property_type_tag;
    PyObject* fget;
    PyObject* code;
    // Whether the stock answer applies to `member` (its type is the one remembered).
    bool holds(PyObject* member) const;
    bool fill(PyObject* member);
    void clear();
  };
  PerThread<State> state_;
};

// obj.<name>, taken straight from the instance's own __dict__ when that is
// what the read comes down to: the type's __getattribute__ is object's (a
// __getattr__ beside it runs only for a missing attribute) and no class in
// its MRO has the name (so no descriptor takes part). That is decided once
// per type and reused while the type keeps its tag; a missing entry, or any
// other type, reads the ordinary way.
class InstanceAttr {
 public:
  explicit InstanceAttr(const Name& name) : name_(name) {}
  InstanceAttr(const InstanceAttr&) = delete;
  InstanceAttr& operator=(const InstanceAttr&) = delete;

  // getattr(obj, name): a new reference, or empty with the exception set.
  // The usual case (the type remembered, an exact dict holding the entry)
  // is inline.
  Owned read(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    State* s = state_.get();
    if (s && type == s->type && compat::type_tag(type) == s->type_tag) {
      Owned dict = compat::own_dict(obj);
      if (dict && PyDict_CheckExact(dict.get())) {
        PyObject* value = nullptr;
        if (compat::dict_get(dict, name_, &value) != 0) return steal(value);
      }
      return getattr(obj, name_);
    }
    return read_other(s, obj);
  }

 private:
  struct State {
    PyTypeObject* type;
    unsigned int type_tag;
    void clear();
  };
  Owned read_other(State* s, PyObject* obj);
  bool fill(State& s, PyTypeObject* type);

  const Name& name_;
  PerThread<State> state_;
};

// obj.<name> as a method call looks it up (vk::get_method). When the type's
// __getattribute__ is object's own slot and the first class of its MRO with
// the name holds a method descriptor (a function or method of ours), that
// entry is remembered per type and reused while the type keeps its tag; the
// instance's own __dict__, whose entry would come first, is looked at on
// every read, as the interpreter's own method look-up does.
class MethodAttr {
 public:
  explicit MethodAttr(const Name& name) : name_(name) {}
  MethodAttr(const MethodAttr&) = delete;
  MethodAttr& operator=(const MethodAttr&) = delete;

  // What vk::get_method(obj, name, unbound) gives: a new reference and
  // whether it is to be called with obj first; empty with the exception set.
  Owned read(PyObject* obj, bool* unbound);

 private:
  struct State {
    PyTypeObject* type;
    unsigned int type_tag;
    PyObject* found;
    void clear();
  };
  bool fill(State& s, PyTypeObject* type);

  const Name& name_;
  PerThread<State> state_;
};

// What super(cls, self).<name> finds: the entry of the first class after
// `cls` in type(self)'s MRO whose own dict has the name, before binding
// (that depends only on type(self), which gets a new tag when any class of
// its MRO changes, and on cls). Used to run a known method's body directly.
class SuperAttr {
 public:
  explicit SuperAttr(const Name& name) : name_(name) {}
  SuperAttr(const SuperAttr&) = delete;
  SuperAttr& operator=(const SuperAttr&) = delete;

  // The entry (a new reference); empty, without an exception, when it is
  // not known this way (self not an instance of cls, a type without a tag,
  // no entry): the caller then reads through a real super object.
  Owned find(PyObject* cls, PyObject* self);

 private:
  struct State {
    PyObject* cls;
    PyTypeObject* type;
    unsigned int type_tag;
    PyObject* found;
    void clear();
  };

  const Name& name_;
  PerThread<State> state_;
};

}  // namespace vk
