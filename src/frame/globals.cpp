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

Held Global::refill(Memo<Entry>* m) {
  PyObject* mod = detail::globals_dict;
  PyObject* builtins = detail::builtins_dict;
  Fresh<Entry> fresh;
  PyObject* found = nullptr;
  int got;
  {
    // Under the locks every change of the two dicts is made under, so the
    // count and the value belong together (unless comparing keys ran code
    // that changed them: then the value is not kept). Both are watched from
    // the module's execution on.
    compat::CriticalSection locked(mod, builtins);
    fresh->count = compat::watch_count(mod, builtins);
    got = find(&found);
    if (got > 0 && compat::watch_count(mod, builtins) == fresh->count) {
      fresh->dicts = {Py_NewRef(mod), Py_NewRef(builtins)};
      fresh->values[0] = Py_NewRef(found);
    }
  }
  if (got <= 0) return Held();
  Owned value = steal(found);
  Entry* e = m && fresh->value() ? m->keep(fresh) : nullptr;
  return e ? m->pin(e->value()) : Held(std::move(value));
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
