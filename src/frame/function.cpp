// The shared native function type: attributes, descriptor protocol, repr,
// pickling by qualified name, garbage-collector support.
#include "frame/function.hpp"

#include <structmember.h>

#include <cstddef>

#include "frame/binding.hpp"
#include "frame/state.hpp"

namespace vk {

namespace {

PyTypeObject* shared_type = nullptr;  // strong; this library's view of the type

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
  Function* f = reinterpret_cast<Function*>(self);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->annotations);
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

PyObject* fn_repr(PyObject* self) {
  Function* f = reinterpret_cast<Function*>(self);
  // __module__ is writable, so it may be anything by now.
  if (f->module && PyUnicode_Check(f->module))
    return PyUnicode_FromFormat("<native function %U.%U at %p>", f->module, f->qualname, self);
  return PyUnicode_FromFormat("<native function %U at %p>", f->qualname, self);
}

// Read through an instance: a bound method; through the class: itself.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

// Pickled as a global: the name is looked up in __module__ when loading.
PyObject* fn_reduce(PyObject* self, PyObject*) {
  return Py_NewRef(reinterpret_cast<Function*>(self)->qualname);
}

PyObject* fn_get_none(PyObject*, void*) { Py_RETURN_NONE; }

int fn_set_str(PyObject* value, PyObject** field, const char* attr) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attr);
    return -1;
  }
  Py_SETREF(*field, Py_NewRef(value));
  return 0;
}

PyObject* fn_get_name(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<Function*>(self)->name);
}
int fn_set_name(PyObject* self, PyObject* value, void*) {
  return fn_set_str(value, &reinterpret_cast<Function*>(self)->name, "__name__");
}
PyObject* fn_get_qualname(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<Function*>(self)->qualname);
}
int fn_set_qualname(PyObject* self, PyObject* value, void*) {
  return fn_set_str(value, &reinterpret_cast<Function*>(self)->qualname, "__qualname__");
}

// __annotations__ and __code__ are made when first read (see Def): most
// functions never have them read.
// (Making them may run a finalizer that reads them first: the first one stays.)
bool made_once(PyObject** field, Owned made) {
  if (!made) return false;
  if (!*field) *field = made.release();
  return true;
}
PyObject* fn_get_annotations(PyObject* self, void*) {
  Function* f = reinterpret_cast<Function*>(self);
  if (!f->annotations && !made_once(&f->annotations, f->def->annotations())) return nullptr;
  return Py_NewRef(f->annotations);
}
// Any value, as a plain attribute; deleting leaves None, not the declared ones.
int fn_set_annotations(PyObject* self, PyObject* value, void*) {
  Py_XSETREF(reinterpret_cast<Function*>(self)->annotations, Py_NewRef(value ? value : Py_None));
  return 0;
}
PyObject* fn_get_code(PyObject* self, void*) {
  Function* f = reinterpret_cast<Function*>(self);
  if (!f->code && !made_once(&f->code, f->def->code())) return nullptr;
  return Py_NewRef(f->code);
}

#define VK_MEMBER(name, type, field, flags) \
  { const_cast<char*>(name), type, offsetof(Function, field), flags, nullptr }

PyMemberDef fn_members[] = {
    VK_MEMBER("__module__", T_OBJECT, module, 0),
    VK_MEMBER("__doc__", T_OBJECT, doc, 0),
    VK_MEMBER("__defaults__", T_OBJECT, defaults, READONLY),
    VK_MEMBER("__globals__", T_OBJECT, globals, READONLY),
    VK_MEMBER("__closure__", T_OBJECT, closure, READONLY),
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef fn_getset[] = {
    {"__name__", fn_get_name, fn_set_name, nullptr, nullptr},
    {"__qualname__", fn_get_qualname, fn_set_qualname, nullptr, nullptr},
    {"__annotations__", fn_get_annotations, fn_set_annotations, nullptr, nullptr},
    {"__code__", fn_get_code, nullptr, nullptr, nullptr},
    {"__kwdefaults__", fn_get_none, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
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
void set_function_type(PyTypeObject* type) { shared_type = type; }

}  // namespace detail

PyTypeObject* function_type() { return shared_type; }

Owned make_function(const Def& def, PyObject* closure) {
  Function* f = PyObject_GC_New(Function, shared_type);
  if (!f) return {};
  Owned result = steal(reinterpret_cast<PyObject*>(f));
  f->vectorcall = Binder::entry_for(def);
  f->def = &def;
  f->name = Py_NewRef(def.name_obj_);
  f->qualname = Py_NewRef(def.qualname_obj_);
  f->module = Py_NewRef(detail::state.import_path);
  f->doc = Py_NewRef(def.doc_obj_);
  f->annotations = nullptr;
  f->defaults = Py_NewRef(def.defaults_ ? def.defaults_ : Py_None);
  f->globals = Py_NewRef(detail::state.dict);
  f->code = nullptr;
  f->closure = Py_NewRef(closure ? closure : Py_None);
  f->dict = nullptr;
  f->weakrefs = nullptr;
  PyObject_GC_Track(f);
  return result;
}

}  // namespace vk
