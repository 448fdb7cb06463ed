// Class statements: __mro_entries__, metaclass selection, __prepare__, and
// the namespace filled in source order.
#pragma once

#include "frame/function.hpp"

namespace vk {

class ClassBody;

struct ClassDef {
  const char* name;
  const char* qualname;
  const char* doc;  // null when the class has none
  bool (*body)(ClassBody&);
};

class ClassBody {
 public:
  // Item assignment into the namespace the metaclass prepared.
  bool set(const char* name, Owned value);
  // def name(...) inside the class: the method is a plain function object.
  bool def(const Def& def);
  bool def_static(const Def& def, PyObject* staticmethod_builtin);
  bool def_class(const Def& def);
  // A function whose body uses zero-argument super(): it closes over the
  // class cell, which the metaclass fills in.
  Owned function_with_class_cell(const Def& def);
  PyObject* namespace_() const { return ns_; }

 private:
  friend Owned make_class(const ClassDef&, PyObject*, Lifetime);
  ClassBody(PyObject* ns, Lifetime lifetime) : ns_(ns), lifetime_(lifetime) {}
  PyObject* ns_;
  Lifetime lifetime_;  // of the methods
  Owned cell_;
  bool sets_init_ = false;  // the body binds __init__
};

namespace detail {
// The tp_init slot of a class whose own namespace has an __init__ (the
// interpreter's, which looks __init__ up in the MRO and calls it), taken
// from the first such class made here (vk::construct); null until then.
inline initproc init_slot = nullptr;
}  // namespace detail

// super().<name> inside a method made by function_with_class_cell.
Owned super_attr(const Function& fn, PyObject* self, PyObject* name);

// Runs the class statement; returns the class (not yet bound anywhere).
// `lifetime` is that of its methods: a module body's classes stay for good.
Owned make_class(const ClassDef& def, PyObject* bases, Lifetime lifetime = Lifetime::referenced);

}  // namespace vk
