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

Owned Global::lookup() {
  PyObject* mod = detail::globals_dict;
  PyObject* bdict = detail::builtins_dict;
  PyObject* found = nullptr;
  if constexpr (compat::kFreeThreaded) {
    // Nothing is kept (see value_): the dicts' own look-ups are safe against
    // other threads, and cheap.
    int got = compat::dict_get(mod, name_, &found);
    if (got == 0) got = compat::dict_get(bdict, name_, &found);
    if (got == 0) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name_);
    return steal(found);
  }
  // The versions as they are before the search: comparing keys can run code
  // (a key's __eq__) that changes either dict, and then the value found must
  // not be taken as current for the changed dict.
  const compat::DictVersion module_version = version(mod);
  const compat::DictVersion builtins_version = version(bdict);
  value_ = nullptr;
  int got = compat::dict_get(mod, name_, &found);
  if (got == 0) got = compat::dict_get(bdict, name_, &found);
  if (got <= 0) {
    if (got == 0) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name_);
    return {};
  }
  if (version(mod) == module_version && version(bdict) == builtins_version) {
    value_ = found;
    module_version_ = module_version;
    builtins_version_ = builtins_version;
  }
  return steal(found);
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
