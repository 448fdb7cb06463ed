// Arguments -> parameter slots, with the interpreter's own messages. The
// common call (all parameters by position, nothing to convert) hands the
// caller's array straight to the body; everything else goes through the slow
// path, kept out of line.
#include "frame/binding.hpp"

#include "frame/checks.hpp"
#include "frame/state.hpp"

namespace vk {

vectorcallfunc Binder::entry_for(const Def& def) {
  return def.nparams_ == 0 && !def.has_kwargs_ ? call_noargs : call;
}

inline bool Binder::check_args(const Def& def, PyObject* const* slots) {
  for (int k = 0; k < def.nchecked_; ++k) {
    const Def::Slot& s = def.slots_[def.checked_[k]];
    PyObject* value = slots[def.checked_[k]];
    if (!detail::passes(s, value)) [[unlikely]]
      return detail::reject_argument(s, value);
  }
  return true;
}

// The body, then the result test; a failure gets the function's entry.
inline PyObject* Binder::run(Function* fn, const Def& def, PyObject* const* slots) {
  PyObject* result = def.body_(*fn, Args{slots}).take().release();
  if (!result) [[unlikely]]
    return failed(def);
  if (def.result_ == Check::none) [[likely]]
    return result;
  result = detail::check_result(def.result_, steal(result));
  if (!result) add_traceback(def.traceback_name_.c_str(), detail::state_file(), def.line_);
  return result;
}

PyObject* Binder::failed(const Def& def) {
  add_traceback(def.traceback_name_.c_str(), detail::state_file(), take_failed_line(def.line_));
  return nullptr;
}

PyObject* Binder::call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  Function* fn = reinterpret_cast<Function*>(self);
  const Def& def = *fn->def;
  if (PyVectorcall_NARGS(nargsf) == def.direct_nargs_ && !kwnames) [[likely]] {
    if (def.nchecked_ && !check_args(def, args)) return nullptr;
    return run(fn, def, args);
  }
  return call_slow(fn, args, PyVectorcall_NARGS(nargsf), kwnames);
}

PyObject* Binder::call_noargs(PyObject* self, PyObject* const*, size_t nargsf, PyObject* kwnames) {
  Function* fn = reinterpret_cast<Function*>(self);
  const Def& def = *fn->def;
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs > 0) [[unlikely]] {
    PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", def.name_, "takes no arguments",
                 nargs);
    return binding_failed(def);
  }
  if (kwnames && PyTuple_GET_SIZE(kwnames)) [[unlikely]] {
    PyErr_Format(PyExc_TypeError, "%.200s() %s", def.name_, "takes no keyword arguments");
    return binding_failed(def);
  }
  return run(fn, def, nullptr);
}

PyObject* Binder::binding_failed(const Def& def) {
  add_traceback(def.traceback_name_.c_str(), detail::state_file(), def.line_);
  return nullptr;
}

PyObject* Binder::count_error(const Def& def, Py_ssize_t given, bool too_many) {
  const bool exact = def.nrequired_ == def.nparams_;
  const Py_ssize_t expected = exact || too_many ? def.nparams_ : def.nrequired_;
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               def.name_,
               exact      ? "exactly"
               : too_many ? "at most"
                          : "at least",
               expected, expected == 1 ? "" : "s", given);
  return binding_failed(def);
}

// Converts the int parameters (in order) and runs the body.
PyObject* Binder::convert_and_run(Function* fn, PyObject** slots) {
  const Def& def = *fn->def;
  Owned converted[Def::kMaxParams];
  for (int i = 0; i < def.nparams_; ++i) {
    if (def.slots_[i].check != Check::to_int) continue;
    if (!detail::convert_int(def.slots_[i], slots[i], &converted[i])) return nullptr;
    if (converted[i]) slots[i] = converted[i];
  }
  if (def.nchecked_ && !check_args(def, slots)) return nullptr;
  return run(fn, def, slots);
}

PyObject* Binder::call_slow(Function* fn, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  const Def& def = *fn->def;
  const int n = def.nparams_;
  if (nargs > n) return count_error(def, nargs, true);
  if (!kwnames && nargs < def.nrequired_) return count_error(def, nargs, false);

  PyObject* slots[Def::kMaxParams + 1] = {};
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  Owned kwargs;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    PyObject* value = args[nargs + k];
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", def.name_);
      return binding_failed(def);
    }
    int index = -1;
    for (int i = 0; i < n && index < 0; ++i)
      if (def.slots_[i].name == key) index = i;
    for (int i = 0; i < n && index < 0; ++i)
      if (PyUnicode_Compare(def.slots_[i].name, key) == 0) index = i;
    if (index >= 0) {
      if (slots[index]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                     def.name_, key);
        return binding_failed(def);
      }
      slots[index] = value;
    } else if (def.has_kwargs_) {
      if (!kwargs && !(kwargs = steal(PyDict_New()))) return binding_failed(def);
      if (PyDict_SetItem(kwargs, key, value) < 0) return binding_failed(def);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", def.name_, key);
      return binding_failed(def);
    }
  }
  for (int i = 0; i < n; ++i) {
    if (slots[i]) continue;
    if (i < def.nrequired_) {
      const bool exact = def.nrequired_ == n;
      PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                   def.name_, exact ? "exactly" : "at least",
                   static_cast<Py_ssize_t>(exact ? n : def.nrequired_),
                   (exact ? n : def.nrequired_) == 1 ? "" : "s", static_cast<Py_ssize_t>(i));
      return binding_failed(def);
    }
    slots[i] = PyTuple_GET_ITEM(fn->defaults, i - def.nrequired_);
  }
  if (def.has_kwargs_) {
    if (!kwargs && !(kwargs = steal(PyDict_New()))) return binding_failed(def);
    slots[n] = kwargs;
  }
  if (def.converts_) return convert_and_run(fn, slots);
  if (def.nchecked_ && !check_args(def, slots)) return nullptr;
  return run(fn, def, slots);
}

}  // namespace vk
