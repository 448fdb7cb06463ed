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
  for (int i = 0; i < def.nparams_; ++i) {
    const Def::Slot& s = def.slots_[i];
    if (s.check == Check::none || s.check == Check::to_int) continue;
    if (!detail::passes(s, slots[i])) [[unlikely]]
      return detail::reject_argument(s, slots[i]);
  }
  return true;
}

inline PyObject* Binder::finish(Function* fn, Owned result) {
  const Def& def = *fn->def;
  if (!result) [[unlikely]] {
    add_traceback(def.traceback_name_.c_str(), detail::state_file(), take_failed_line(def.line_));
    return nullptr;
  }
  if (def.result_ == Check::none) return result.release();
  PyObject* checked = detail::check_result(def.result_, std::move(result));
  if (!checked) add_traceback(def.traceback_name_.c_str(), detail::state_file(), def.line_);
  return checked;
}

PyObject* Binder::call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  Function* fn = reinterpret_cast<Function*>(self);
  const Def& def = *fn->def;
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (!kwnames && nargs == def.nparams_ && def.direct_) [[likely]] {
    if (def.nchecks_ && !check_args(def, args)) return nullptr;
    return finish(fn, def.body_(*fn, Args{args}));
  }
  return call_slow(fn, args, nargs, kwnames);
}

PyObject* Binder::call_noargs(PyObject* self, PyObject* const*, size_t nargsf, PyObject* kwnames) {
  Function* fn = reinterpret_cast<Function*>(self);
  const Def& def = *fn->def;
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs > 0) [[unlikely]] {
    PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", def.name_, "takes no arguments",
                 nargs);
    return nullptr;
  }
  if (kwnames && PyTuple_GET_SIZE(kwnames)) [[unlikely]] {
    PyErr_Format(PyExc_TypeError, "%.200s() %s", def.name_, "takes no keyword arguments");
    return nullptr;
  }
  return finish(fn, def.body_(*fn, Args{nullptr}));
}

PyObject* Binder::binding_failed(Function* fn) {
  const Def& def = *fn->def;
  add_traceback(def.traceback_name_.c_str(), detail::state_file(), def.line_);
  return nullptr;
}

PyObject* Binder::count_error(Function* fn, Py_ssize_t given, bool too_many) {
  const Def& def = *fn->def;
  const bool exact = def.nrequired_ == def.nparams_;
  const Py_ssize_t expected = exact || too_many ? def.nparams_ : def.nrequired_;
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               def.name_,
               exact      ? "exactly"
               : too_many ? "at most"
                          : "at least",
               expected, expected == 1 ? "" : "s", given);
  return binding_failed(fn);
}

PyObject* Binder::call_slow(Function* fn, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  const Def& def = *fn->def;
  const int n = def.nparams_;
  if (nargs > n) return count_error(fn, nargs, true);
  if (!kwnames && nargs < def.nrequired_) return count_error(fn, nargs, false);

  PyObject* slots[Def::kMaxParams + 1] = {};
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  Owned kwargs;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    PyObject* value = args[nargs + k];
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", def.name_);
      return binding_failed(fn);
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
        return binding_failed(fn);
      }
      slots[index] = value;
    } else if (def.has_kwargs_) {
      if (!kwargs && !(kwargs = steal(PyDict_New()))) return binding_failed(fn);
      if (PyDict_SetItem(kwargs, key, value) < 0) return binding_failed(fn);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", def.name_, key);
      return binding_failed(fn);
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
      return binding_failed(fn);
    }
    slots[i] = PyTuple_GET_ITEM(fn->defaults, i - def.nrequired_);
  }
  if (def.has_kwargs_) {
    if (!kwargs && !(kwargs = steal(PyDict_New()))) return binding_failed(fn);
    slots[n] = kwargs;
  }
  Owned converted[Def::kMaxParams];
  for (int i = 0; i < n; ++i) {
    if (def.slots_[i].check != Check::to_int) continue;
    if (!detail::convert_int(def.slots_[i], slots[i], &converted[i])) return nullptr;
    if (converted[i]) slots[i] = converted[i];
  }
  if (def.nchecks_ && !check_args(def, slots)) return nullptr;
  return finish(fn, def.body_(*fn, Args{slots}));
}

}  // namespace vk
