#include "frame/constants.hpp"

namespace vk {

namespace {
constinit Constant* constants = nullptr;
constinit Builtin* builtins = nullptr;
}  // namespace

Constant::Constant() : next_(constants) { constants = this; }

bool Constant::create_all() {
  for (Constant* c = constants; c; c = c->next_)
    if (!c->create()) return false;
  return true;
}

bool Name::create() {
  if (!obj_) obj_ = PyUnicode_InternFromString(text_);
  return obj_ != nullptr;
}

bool Global::create() {
  if (!name_) name_ = PyUnicode_InternFromString(text_);
  return name_ != nullptr;
}

Borrowed Global::lookup() {
  PyObject* mod = detail::globals_dict;
  PyObject* bdict = detail::builtins_dict;
  PyObject* value = PyDict_GetItemWithError(mod, name_);
  if (!value && !PyErr_Occurred()) value = PyDict_GetItemWithError(bdict, name_);
  if (!value) {
    value_ = nullptr;
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name_);
    return nullptr;
  }
  value_ = value;
  module_version_ = version(mod);
  builtins_version_ = version(bdict);
  return value;
}

Builtin::Builtin(const char* text) : text_(text), next_(builtins) { builtins = this; }

bool Builtin::capture_all(PyObject* module) {
  for (Builtin* b = builtins; b; b = b->next_) {
    Owned name = steal(PyUnicode_InternFromString(b->text_));
    if (!name) return false;
    PyObject* value = PyObject_GetAttr(module, name);
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
      PyErr_Clear();
      PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
      return false;
    }
    Py_XSETREF(b->value_, value);
  }
  return true;
}

}  // namespace vk
