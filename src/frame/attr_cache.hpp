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
#include "frame/dict_view.hpp"
#include "frame/held.hpp"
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

  // The same value for the scope of the Held, without a reference of its
  // own when this thread's cache has it (vk::Held). Empty, with the
  // exception set, when the read failed.
  Held hold(PyObject* cls) {
    State* s = state_.get();
    if (s && s->tags.match(cls)) return Held::pinned(s->value, &s->pins);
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
// property's class keep their tags, the property keeps that fget (its dict
// unchanged) and the fget its code, the answer is the member's own
// `_value_` entry, kept per member (a few at a time) while the member's dict
// is unchanged. Anything else (a subclass's own `value`, a member named
// `value`, a metaclass or class hook, a data descriptor for `_value_`, no
// `_value_` entry) reads the ordinary way. The dicts are watched
// (compat::dict_version), so a kept answer costs no dict look-up.
class EnumValue {
 public:
  EnumValue() = default;
  EnumValue(const EnumValue&) = delete;
  EnumValue& operator=(const EnumValue&) = delete;

  // getattr(member, "value"): a new reference, or empty with the exception set.
  Owned read(PyObject* member) {
    Held value = hold(member);
    return value ? ref(value.get()) : Owned();
  }
  // The same for the scope of the Held (vk::Held).
  Held hold(PyObject* member);
  // The answer this thread keeps for `member`, for the scope of the Held;
  // empty, without an exception, when none is kept (then hold() it). Runs no
  // code and takes no reference, so `member` may be borrowed from a dict
  // read in place.
  Held kept(PyObject* member) {
    State* s = state_.get();
    PyObject* value = s && s->holds(member) ? s->kept_value(member) : nullptr;
    return value ? Held::pinned(value, &s->pins) : Held();
  }

 private:
  struct Kept {  // one member's answer
    PyObject* member;
    PyObject* dict;
    compat::DictVersion version;
    PyObject* value;
  };
  static constexpr unsigned int kKept = 4;
  struct State {
    PyTypeObject* type;
    unsigned int type_tag;
    PyObject* property;
    PyTypeObject* property_type;
    unsigned int property_type_tag;
    PyObject* property_dict;
    compat::DictVersion property_version;
    PyObject* fget;
    PyObject* code;
    Kept kept[kKept];
    unsigned int next;  // the entry the next member takes
    unsigned int pins;  // Held guards using a kept value
    // Whether the stock answer applies to `member` (its type is the one remembered).
    bool holds(PyObject* member) const;
    // The kept answer for `member`, or null.
    PyObject* kept_value(PyObject* member) const;
    bool fill(PyObject* member);
    // Keeps the answer for `member` (null when it cannot be kept).
    PyObject* keep(PyObject* member);
    void clear();
  };
  PerThread<State> state_;
};

// What a read site reads from: each request's own objects (a record of the
// request: read in place), or objects that outlive requests and are read by
// many (a builder: its values are kept per thread while its dict is
// unchanged, which on every build costs less than finding the entry).
enum class Objects { per_request, long_lived };

// obj.<name>, taken straight from the instance's own __dict__ when that is
// what the read comes down to: the type's __getattribute__ is object's (a
// __getattr__ beside it runs only for a missing attribute) and no class in
// its MRO has the name (so no descriptor takes part). That is decided once
// per type and reused while the type keeps its tag; a missing entry, or any
// other type, reads the ordinary way. The entry is found by the index where
// it was found last (an index hint, checked against the key itself: see
// dict_view.hpp), as the interpreter's own attribute reads do. Without the
// interpreter lock, the dict of an instance this thread made (a request's
// record) is read under its own lock, uncontended; that of an instance
// another thread made (a shared builder) is watched instead, and its value
// kept per thread while the dict is unchanged, so that reading it takes no
// reference to the shared dict. A site that reads long-lived objects keeps
// their values so on every build (Objects::long_lived).
class InstanceAttr {
 public:
  explicit InstanceAttr(const Name& name, Objects objects = Objects::per_request)
      : name_(name), long_lived_(objects == Objects::long_lived) {}
  InstanceAttr(const InstanceAttr&) = delete;
  InstanceAttr& operator=(const InstanceAttr&) = delete;

  // getattr(obj, name): a new reference, or empty with the exception set.
  Owned read(PyObject* obj);
  // The same for the scope of the Held: without a reference of its own when
  // this thread keeps the value of another thread's object (vk::Held).
  Held hold(PyObject* obj);

  // obj.<name> read in place from obj's own dict, which `place` holds
  // (compat::InstanceDict of obj): borrowed, and valid for as long as
  // `place` lives and nothing runs; null, without an exception, when the
  // read is not made that way (then read() it). For values the caller only
  // compares by identity, such as enum members every thread shares.
  PyObject* peek(PyObject* obj, compat::InstanceDict& place);

 private:
  struct Watched {  // another thread's object: its dict, and the value found there
    PyObject* dict;
    compat::DictVersion version;
    PyObject* value;
  };
  // A few objects at a time: a read site meets each record of a request.
  static constexpr unsigned int kWatched = 4;
  struct State {
    PyTypeObject* type;
    unsigned int type_tag;
    Py_ssize_t hint;  // the index of the entry in the dict read last
    Watched shared[kWatched];
    unsigned int next_shared;
    unsigned int pins;  // Held guards using a kept value
    void forget_shared();
    void clear();
  };
  static bool current(const State* s, PyTypeObject* type) {
    return s && type == s->type && compat::type_tag(type) == s->type_tag;
  }
  // The entry at the hint, or found anew (the hint moved there).
  PyObject* in_place(State& s, PyObject* dict) {
    if (PyObject* value = dict_view::value_at(dict, s.hint, name_)) return value;
    s.hint = dict_view::index_of(dict, name_);
    return dict_view::value_at(dict, s.hint, name_);
  }
  Owned read_own(State& s, PyObject* obj);
  // The value kept for another thread's object, or null.
  static PyObject* kept_shared(const State& s, PyObject* obj);
  Owned read_shared(State& s, PyObject* obj);
  bool fill(State& s, PyTypeObject* type);
  // Whether obj's values are kept per thread (see Objects), rather than read in place.
  bool kept_per_thread(PyObject* obj) const {
    return long_lived_ || !compat::owned_by_this_thread(obj);
  }

  const Name& name_;
  const bool long_lived_;
  PerThread<State> state_;
};

// obj.<name> as a method call looks it up (vk::get_method). When the type's
// __getattribute__ is object's own slot and the first class of its MRO with
// the name holds a method descriptor (a function or method of ours), that
// entry is remembered per type and reused while the type keeps its tag; the
// instance's own __dict__, whose entry would come first, is looked at on
// every read, as the interpreter's own method look-up does (in place, see
// dict_view.hpp; without the interpreter lock, another thread's object's
// dict is watched instead, as InstanceAttr does).
class MethodAttr {
 public:
  explicit MethodAttr(const Name& name) : name_(name) {}
  MethodAttr(const MethodAttr&) = delete;
  MethodAttr& operator=(const MethodAttr&) = delete;

  // What vk::get_method(obj, name, unbound) gives: a new reference and
  // whether it is to be called with obj first; empty with the exception set.
  Owned read(PyObject* obj, bool* unbound);
  // The same for the scope of the Held: the class's method without a
  // reference of its own (pinned in this thread's cache) while obj's own
  // dict is the one last seen without the name and unchanged since.
  Held hold(PyObject* obj, bool* unbound) {
    State* s = state_.get();
    PyTypeObject* type = Py_TYPE(obj);
    if (s && type == s->type && compat::type_tag(type) == s->type_tag) {
      PyObject* now = compat::dict_in_place(obj);
      if (now && now == s->unshadowed && compat::dict_version(now) == s->unshadowed_version) {
        *unbound = true;
        return Held::pinned(s->found, &s->pins);
      }
    }
    return Held(read(obj, unbound));
  }

 private:
  struct State {
    PyTypeObject* type;
    unsigned int type_tag;
    PyObject* found;
    // The dict last seen without the name: watched, so that it is not
    // looked at again while unchanged.
    PyObject* unshadowed;
    compat::DictVersion unshadowed_version;
    unsigned int pins;  // Held guards using `found`
    void clear();
  };
  bool fill(State& s, PyTypeObject* type);
  // Whether obj's own dict has the name (1, 0, -1 with an exception), and
  // its entry when it has.
  int shadowed(State& s, PyObject* obj, Owned& entry);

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
