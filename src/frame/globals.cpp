#include <utility>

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

int Global::truth_read() {
  Held value = hold();
  if (!value) return -1;
  if (value.get() == Py_True) return 1;
  if (value.get() == Py_False) return 0;
  return PyObject_IsTrue(value);
}

int Global::find(PyObject** found) {
  int got = compat::dict_get(detail::globals_dict, name_, found);
  if (got == 0) got = compat::dict_get(detail::builtins_dict, name_, found);
  if (got == 0) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name_);
  return got;
}

#if VK_FREE_THREADED

void Global::Cached::clear() {
  PyObject* old = std::exchange(value, nullptr);
  Py_XDECREF(old);
}

Held Global::refill(Cached* c) {
  PyObject* found = nullptr;
  if (!c || c->pins) {
    // No copy of this thread's, or one a Held uses: read the plain way.
    return find(&found) > 0 ? Held(steal(found)) : Held();
  }
  compat::DictVersion version;
  int got;
  bool current;
  {
    // Under the locks every change of the two dicts is made under, so the
    // count and the value belong together (unless comparing keys ran code
    // that changed them: then the value is not kept).
    compat::CriticalSection2 locked(detail::globals_dict, detail::builtins_dict);
    version = compat::dict_version(nullptr);
    got = find(&found);
    current = compat::dict_version(nullptr) == version;
  }
  if (got <= 0) return Held();
  if (!current) return Held(steal(found));
  Owned old = steal(std::exchange(c->value, found));
  c->version = version;
  Held held = Held::pinned(c->value, &c->pins);
  old = Owned();  // dropped last: that may run code, which may read the global again
  return held;
}

#else

Owned Global::lookup() {
  PyObject* mod = detail::globals_dict;
  PyObject* bdict = detail::builtins_dict;
  // The versions as they are before the search: comparing keys can run code
  // (a key's __eq__) that changes either dict, and then the value found must
  // not be taken as current for the changed dict.
  const compat::DictVersion module_version = version(mod);
  const compat::DictVersion builtins_version = version(bdict);
  value_ = nullptr;
  PyObject* found = nullptr;
  if (find(&found) <= 0) return {};
  if (version(mod) == module_version && version(bdict) == builtins_version) {
    value_ = found;
    module_version_ = module_version;
    builtins_version_ = builtins_version;
  }
  return steal(found);
}

#endif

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
