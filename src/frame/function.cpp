// The shared native function type: attributes, descriptor protocol, repr,
// pickling by qualified name, garbage-collector support.
#include "frame/function.hpp"

#include <structmember.h>

#include <cstddef>
#include <utility>

#include "frame/binding.hpp"
#include "frame/state.hpp"

namespace vk {

namespace {

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
  Function* f = reinterpret_cast<Function*>(self);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->annotations);
  Py_VISIT(f->annotate);
  Py_VISIT(f->defaults);
  Py_VISIT(f->globals);
  Py_VISIT(f->code);
  Py_VISIT(f->closure);
  Py_VISIT(f->dict);
  return 0;
}

int fn_clear(PyObject* self) {
  Function* f = reinterpret_cast<Function*>(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->annotate);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->code);
  Py_CLEAR(f->closure);
  Py_CLEAR(f->dict);
  return 0;
}

void fn_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  if (reinterpret_cast<Function*>(self)->weakrefs) PyObject_ClearWeakRefs(self);
  fn_clear(self);
  PyObject_GC_Del(self);
}

// The fields that Python code may replace (__name__, __qualname__,
// __module__, __doc__, __annotations__, __dict__) and those made on first
// read are read and written under the function's own lock (a critical
// section; a plain block under the interpreter lock), so that a thread never
// takes a reference to a value another thread is replacing and releasing.

// *field as a new reference (null when unset), read under the lock.
PyObject* read_field(PyObject* self, PyObject* const* field) {
  PyObject* value;
  {
    compat::CriticalSection locked(self);
    value = Py_XNewRef(*field);
  }
  return value;
}

// Stores `value` (may be null) in *field under the lock; the old value is
// released after it, since that may run code.
void write_field(PyObject* self, PyObject** field, PyObject* value) {
  PyObject* old;
  {
    compat::CriticalSection locked(self);
    old = *field;
    *field = Py_XNewRef(value);
  }
  Py_XDECREF(old);
}

PyObject* fn_repr(PyObject* self) {
  Function* f = reinterpret_cast<Function*>(self);
  Owned module = steal(read_field(self, &f->module));
  Owned qualname = steal(read_field(self, &f->qualname));
  // __module__ is writable, so it may be anything by now.
  if (module && PyUnicode_Check(module.get()))
    return PyUnicode_FromFormat("<native function %U.%U at %p>", module.get(), qualname.get(),
                                self);
  return PyUnicode_FromFormat("<native function %U at %p>", qualname.get(), self);
}

// Read through an instance: a bound method; through the class: itself.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

// Pickled as a global: the name is looked up in __module__ when loading.
PyObject* fn_reduce(PyObject* self, PyObject*) {
  return read_field(self, &reinterpret_cast<Function*>(self)->qualname);
}

PyObject* fn_get_none(PyObject*, void*) { Py_RETURN_NONE; }

int fn_set_str(PyObject* self, PyObject* value, PyObject** field, const char* attr) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attr);
    return -1;
  }
  write_field(self, field, value);
  return 0;
}

PyObject* fn_get_name(PyObject* self, void*) {
  return read_field(self, &reinterpret_cast<Function*>(self)->name);
}
int fn_set_name(PyObject* self, PyObject* value, void*) {
  return fn_set_str(self, value, &reinterpret_cast<Function*>(self)->name, "__name__");
}
PyObject* fn_get_qualname(PyObject* self, void*) {
  return read_field(self, &reinterpret_cast<Function*>(self)->qualname);
}
int fn_set_qualname(PyObject* self, PyObject* value, void*) {
  return fn_set_str(self, value, &reinterpret_cast<Function*>(self)->qualname, "__qualname__");
}

// __module__ and __doc__: any value; deleting leaves None.
PyObject* or_none(PyObject* value) { return value ? value : Py_NewRef(Py_None); }
PyObject* fn_get_module(PyObject* self, void*) {
  return or_none(read_field(self, &reinterpret_cast<Function*>(self)->module));
}
int fn_set_module(PyObject* self, PyObject* value, void*) {
  write_field(self, &reinterpret_cast<Function*>(self)->module, value);
  return 0;
}
PyObject* fn_get_doc(PyObject* self, void*) {
  return or_none(read_field(self, &reinterpret_cast<Function*>(self)->doc));
}
int fn_set_doc(PyObject* self, PyObject* value, void*) {
  write_field(self, &reinterpret_cast<Function*>(self)->doc, value);
  return 0;
}

// *field, made by `make` when first read (under the lock; making it may
// run code, even a finalizer that reads it first: the first one stays).
template <class Make>
PyObject* made_on_first_read(PyObject* self, PyObject** field, Make make) {
  PyObject* value = nullptr;
  {
    compat::CriticalSection locked(self);
    Owned made;
    if (!*field && (made = make()) && !*field) *field = made.release();
    if (*field && !PyErr_Occurred()) value = Py_NewRef(*field);
  }
  return value;
}

// What __annotate__ gives in `format` (an annotationlib.Format): the declared
// annotations are source texts, so every format gives the same texts, as for
// a Python function under `from __future__ import annotations`; a format
// beyond STRING (4) raises NotImplementedError, as the compiler's own
// annotate functions do for those they do not know. A new dict each call.
PyObject* declared_annotations(PyObject* self, PyObject* format) {
  Owned highest = steal(PyLong_FromLong(4));
  if (!highest) return nullptr;
  const int beyond = PyObject_RichCompareBool(format, highest, Py_GT);
  if (beyond < 0) return nullptr;
  if (beyond) {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
  }
  return reinterpret_cast<Function*>(self)->def->annotations().release();
}

PyMethodDef annotate_def = {"__annotate__", declared_annotations, METH_O,
                            "__annotate__($self, format, /)\n--\n\n"
                            "The function's annotations in the given annotationlib.Format."};

// __annotations__ and __code__ are made when first read (see Def): most
// functions never have them read. __annotations__ comes from a replaced
// __annotate__ when one was set since, as for a Python function.
PyObject* fn_get_annotations(PyObject* self, void*) {
  Function* f = reinterpret_cast<Function*>(self);
  return made_on_first_read(self, &f->annotations, [f]() -> Owned {
    if (!f->annotate) return f->def->annotations();
    if (f->annotate == Py_None) return steal(PyDict_New());
    Owned annotate = ref(f->annotate);  // the call may replace it
    Owned one = steal(PyLong_FromLong(1));
    Owned made = one ? steal(PyObject_CallOneArg(annotate, one)) : Owned();
    if (made && !PyDict_Check(made.get())) {
      PyErr_Format(PyExc_TypeError, compat::kAnnotateNotDict, Py_TYPE(made.get())->tp_name);
      return {};
    }
    return made;
  });
}
// Any value, as a plain attribute; deleting leaves None, not the declared
// ones. __annotate__ becomes None, as for a Python function.
int fn_set_annotations(PyObject* self, PyObject* value, void*) {
  Function* f = reinterpret_cast<Function*>(self);
  PyObject *old_annotations, *old_annotate;
  {
    compat::CriticalSection locked(self);
    old_annotations = std::exchange(f->annotations, Py_NewRef(value ? value : Py_None));
    old_annotate = std::exchange(f->annotate, Py_NewRef(Py_None));
  }
  Py_XDECREF(old_annotations);
  Py_XDECREF(old_annotate);
  return 0;
}

// __annotate__ (3.14 and later; see compat::kFunctionsHaveAnnotate): made
// when first read, bound to the function, or None when nothing is annotated;
// replaceable by any callable or None, as a Python function's. A callable
// set drops __annotations__, which is then made from it when next read.
PyObject* fn_get_annotate(PyObject* self, void*) {
  Function* f = reinterpret_cast<Function*>(self);
  return made_on_first_read(self, &f->annotate, [self, f] {
    if (!f->def->annotated()) return ref(Py_None);
    return steal(PyCFunction_NewEx(&annotate_def, self, f->module));
  });
}
int fn_set_annotate(PyObject* self, PyObject* value, void*) {
  if (!value) {
    PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
    return -1;
  }
  if (value != Py_None && !PyCallable_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
    return -1;
  }
  Function* f = reinterpret_cast<Function*>(self);
  PyObject *old_annotate, *old_annotations = nullptr;
  {
    compat::CriticalSection locked(self);
    old_annotate = std::exchange(f->annotate, Py_NewRef(value));
    if (value != Py_None) old_annotations = std::exchange(f->annotations, nullptr);
  }
  Py_XDECREF(old_annotate);
  Py_XDECREF(old_annotations);
  return 0;
}

PyObject* fn_get_code(PyObject* self, void*) {
  Function* f = reinterpret_cast<Function*>(self);
  return made_on_first_read(self, &f->code, [f] { return f->def->code(); });
}

// __dict__, made when first needed.
PyObject* fn_get_dict(PyObject* self, void*) {
  return made_on_first_read(self, &reinterpret_cast<Function*>(self)->dict,
                            [] { return steal(PyDict_New()); });
}
int fn_set_dict(PyObject* self, PyObject* value, void*) {
  if (!value) {
    PyErr_SetString(PyExc_TypeError, "cannot delete __dict__");
    return -1;
  }
  if (!PyDict_Check(value)) {
    PyErr_Format(PyExc_TypeError, "__dict__ must be set to a dictionary, not a '%.200s'",
                 Py_TYPE(value)->tp_name);
    return -1;
  }
  write_field(self, &reinterpret_cast<Function*>(self)->dict, value);
  return 0;
}

#define VK_MEMBER(name, type, field, flags) \
  { const_cast<char*>(name), type, offsetof(Function, field), flags, nullptr }

// Read-only, so never replaced.
PyMemberDef fn_members[] = {
    VK_MEMBER("__defaults__", T_OBJECT, defaults, READONLY),
    VK_MEMBER("__globals__", T_OBJECT, globals, READONLY),
    VK_MEMBER("__closure__", T_OBJECT, closure, READONLY),
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef fn_getset[] = {
    {"__name__", fn_get_name, fn_set_name, nullptr, nullptr},
    {"__qualname__", fn_get_qualname, fn_set_qualname, nullptr, nullptr},
    {"__module__", fn_get_module, fn_set_module, nullptr, nullptr},
    {"__doc__", fn_get_doc, fn_set_doc, nullptr, nullptr},
    {"__annotations__", fn_get_annotations, fn_set_annotations, nullptr, nullptr},
    {"__code__", fn_get_code, nullptr, nullptr, nullptr},
    {"__kwdefaults__", fn_get_none, nullptr, nullptr, nullptr},
    {"__dict__", fn_get_dict, fn_set_dict, nullptr, nullptr},
    // Last: where the interpreter's functions have no __annotate__, its null
    // name ends the table here.
    {compat::kFunctionsHaveAnnotate ? "__annotate__" : nullptr, fn_get_annotate, fn_set_annotate,
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A static type, like the interpreter's own function type: its __module__
// comes from the dotted name, leaving the name __module__ to the instances.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject fn_type = {PyVarObject_HEAD_INIT(nullptr, 0)};  // filled by ready_type()
#pragma GCC diagnostic pop

bool ready_type() {
  if (fn_type.tp_flags & Py_TPFLAGS_READY) return true;
  fn_type.tp_name = "velkor.native_function";
  fn_type.tp_basicsize = sizeof(Function);
  fn_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                     Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
                     Py_TPFLAGS_DISALLOW_INSTANTIATION;
  fn_type.tp_dealloc = fn_dealloc;
  fn_type.tp_traverse = fn_traverse;
  fn_type.tp_clear = fn_clear;
  fn_type.tp_repr = fn_repr;
  fn_type.tp_call = PyVectorcall_Call;
  fn_type.tp_descr_get = fn_descr_get;
  fn_type.tp_members = fn_members;
  fn_type.tp_getset = fn_getset;
  fn_type.tp_methods = fn_methods;
  fn_type.tp_dictoffset = offsetof(Function, dict);
  fn_type.tp_weaklistoffset = offsetof(Function, weakrefs);
  fn_type.tp_vectorcall_offset = offsetof(Function, vectorcall);
  return PyType_Ready(&fn_type) == 0;
}

}  // namespace

namespace detail {

PyTypeObject* ready_function_type() { return ready_type() ? &fn_type : nullptr; }
void set_function_type(PyTypeObject* type) { function_type = type; }

}  // namespace detail

Owned make_function(const Def& def, PyObject* closure, Lifetime lifetime) {
  Function* f = PyObject_GC_New(Function, detail::function_type);
  if (!f) return {};
  Owned result = steal(reinterpret_cast<PyObject*>(f));
  f->vectorcall = Binder::entry_for(def);
  f->def = &def;
  f->name = Py_NewRef(def.name_obj_);
  f->qualname = Py_NewRef(def.qualname_obj_);
  f->module = Py_NewRef(detail::state.import_path);
  f->doc = Py_NewRef(def.doc_obj_);
  f->annotations = nullptr;
  f->annotate = nullptr;
  f->defaults = Py_NewRef(def.defaults_ ? def.defaults_ : Py_None);
  f->globals = Py_NewRef(detail::state.dict);
  f->code = nullptr;
  f->closure = Py_NewRef(closure ? closure : Py_None);
  f->dict = nullptr;
  f->weakrefs = nullptr;
  // Kept for good where threads would otherwise share its reference count
  // (see compat::keep_for_good); such a function needs no collector.
  if (lifetime == Lifetime::process && compat::keep_for_good(result)) return result;
  PyObject_GC_Track(f);
  return result;
}

}  // namespace vk
