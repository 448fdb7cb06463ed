// Attribute reads resolved once per type and reused while nothing they
// depend on changed, the way the interpreter's specialising instructions
// reuse a look-up: a class attribute (`cls.name`), an enum member's `value`,
// and an attribute kept in an instance's own __dict__.
//
// A cache belongs to one place in a module (declared at namespace scope,
// like vk::Name) and remembers one type at a time. It holds strong
// references to what it remembers, so a freed type can never be mistaken
// for a new one at the same address, and it gives exactly what the plain
// read gives: whenever something could intercept the read, it steps aside
// and reads the ordinary way. Everything runs under the interpreter lock;
// a fill reads the types' tags before running any code, so a change made by
// that code (or by another thread meanwhile) makes the next read look again.
#pragma once

#include "frame/calls.hpp"
#include "frame/constants.hpp"
#include "frame/ref.hpp"

namespace vk {

// dict[name] read into `value` (compat::dict_get: 1 found, 0 missing, -1
// failed with an exception).
inline int dict_entry(PyObject* dict, PyObject* name, Owned& value) {
  // Held during the look-up: a key's __eq__ may run code that replaces it.
  Py_INCREF(dict);
  PyObject* found = nullptr;
  const int got = compat::dict_get(dict, name, &found);
  Py_DECREF(dict);
  value = steal(found);
  return got;
}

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
           reinterpret_cast<PyTypeObject*>(cls)->tp_version_tag == cls_tag_ &&
           meta_->tp_version_tag == meta_tag_;
  }
  // The tags of `cls` and its metaclass now (assigning them if need be).
  // Read after the look-ups the cached values come from and before running
  // any code.
  static ClassTagValues read(PyObject* cls);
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
// __get__. Borrowed (the class keeps it alive until code runs); null, without
// an exception, whenever the read is not plain. Runs no code.
PyObject* plain_class_attr(PyObject* cls, PyObject* name);

// The entry `name` of the first class in type's MRO that has it, before any
// binding (borrowed: the class keeps it until code runs); null, without an
// exception, when none has it. Runs no code.
PyObject* mro_entry(PyTypeObject* type, PyObject* name);

// cls.<name>, reused while the class and its metaclass are unchanged.
class ClassAttr {
 public:
  explicit ClassAttr(const Name& name) : name_(name) {}
  ClassAttr(const ClassAttr&) = delete;
  ClassAttr& operator=(const ClassAttr&) = delete;

  // getattr(cls, name): a new reference, or empty with the exception set.
  Owned read(PyObject* cls) {
    if (tags_.match(cls)) return ref(value_);
    return fill(cls);
  }

 private:
  Owned fill(PyObject* cls);

  const Name& name_;
  ClassTags tags_;
  PyObject* value_ = nullptr;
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
  // Whether the stock answer applies to `member` (its type is the one remembered).
  bool holds(PyObject* member) const;
  bool fill(PyObject* member);
  void clear();

  PyTypeObject* type_ = nullptr;
  unsigned int type_tag_ = 0;
  PyObject* property_ = nullptr;
  PyTypeObject* property_type_ = nullptr;
  unsigned int property_type_tag_ = 0;
  PyObject* fget_ = nullptr;
  PyObject* code_ = nullptr;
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
    if (type == type_ && type->tp_version_tag == type_tag_) {
      PyObject** slot = compat::instance_dict_slot(obj);
      PyObject* dict = slot ? *slot : nullptr;
      if (dict && PyDict_CheckExact(dict)) {
        Owned value;
        if (dict_entry(dict, name_, value) != 0) return value;
      }
      return getattr(obj, name_);
    }
    return read_other(obj);
  }

 private:
  Owned read_other(PyObject* obj);
  bool fill(PyTypeObject* type);

  const Name& name_;
  PyTypeObject* type_ = nullptr;
  unsigned int type_tag_ = 0;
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
  bool fill(PyTypeObject* type);

  const Name& name_;
  PyTypeObject* type_ = nullptr;
  unsigned int type_tag_ = 0;
  PyObject* found_ = nullptr;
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
  const Name& name_;
  PyObject* cls_ = nullptr;
  PyTypeObject* type_ = nullptr;
  unsigned int type_tag_ = 0;
  PyObject* found_ = nullptr;
};

}  // namespace vk
