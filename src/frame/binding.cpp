// Arguments -> parameter slots, with the interpreter's own messages. The
// common call (all parameters by position, nothing to convert) hands the
// caller's array straight to the body; everything else goes through the slow
// path, and every error through a cold function of its own, so that the
// entry points stay small.
#include "frame/binding.hpp"

#include "frame/checks.hpp"
#include "frame/method.hpp"
#include "frame/state.hpp"

namespace vk {

namespace {

// A pass-through **kwargs slot holds its Keywords (read back by Args::keywords).
PyObject* as_slot(const Keywords* passed) {
  return reinterpret_cast<PyObject*>(const_cast<Keywords*>(passed));
}

// slots[0:nargs] = args[0:nargs] (nargs <= kMaxParams): a few stores, where
// a loop would become a library call that costs more than the copy.
inline void copy_positional(PyObject* const* args, Py_ssize_t nargs, PyObject** slots) {
  static_assert(Def::kMaxParams == 8);
  switch (nargs) {
    case 8:
      slots[7] = args[7];
      [[fallthrough]];
    case 7:
      slots[6] = args[6];
      [[fallthrough]];
    case 6:
      slots[5] = args[5];
      [[fallthrough]];
    case 5:
      slots[4] = args[4];
      [[fallthrough]];
    case 4:
      slots[3] = args[3];
      [[fallthrough]];
    case 3:
      slots[2] = args[2];
      [[fallthrough]];
    case 2:
      slots[1] = args[1];
      [[fallthrough]];
    case 1:
      slots[0] = args[0];
      [[fallthrough]];
    default:
      break;
  }
}

// The items of a **kwargs dict as the names and values a pass-through body
// reads; `*values` holds the references.
bool split_keywords(PyObject* kwargs, Owned* names, Owned* values, Keywords* passed) {
  const Py_ssize_t n = PyDict_GET_SIZE(kwargs);
  if (n == 0) return true;
  if (!(*names = steal(PyTuple_New(n))) || !(*values = steal(PyTuple_New(n)))) return false;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  for (Py_ssize_t i = 0; PyDict_Next(kwargs, &pos, &key, &value); ++i) {
    PyTuple_SET_ITEM(names->get(), i, Py_NewRef(key));
    PyTuple_SET_ITEM(values->get(), i, Py_NewRef(value));
  }
  *passed = {names->get(), &PyTuple_GET_ITEM(values->get(), 0)};
  return true;
}

}  // namespace

vectorcallfunc Binder::entry_for(const Def& def) {
  if (def.forward_ && def.passthrough_ && def.direct_nargs_ >= 0) return call_forward;
  if (def.passthrough_) return call_passthrough;
  if (def.nparams_ == 0 && !def.has_kwargs_) return call_noargs;
  // Positional calls with argument or result tests (a `str` parameter, a
  // `-> str`) test and run inline too; only the rest leaves the entry point.
  return def.plain_nargs_ < 0 && def.direct_nargs_ >= 0 ? call_checked : call;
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
// A body's result: a failure gets the function's entry, a result the test.
inline PyObject* Binder::finished(const Def& def, PyObject* result) {
  if (!result) [[unlikely]]
    return failed(def);
  if (!def.result_type_ || Py_IS_TYPE(result, def.result_type_)) [[likely]]
    return result;
  return result_failed(def, result);
}

inline PyObject* Binder::run(Function* fn, const Def& def, PyObject* const* slots) {
  return finished(def, def.body_(*fn, Args{slots}).take().release());
}

void Def::add_entry() const {
  add_traceback(traceback_name_.c_str(), file_, take_failed_line(line_));
}

PyObject* Binder::failed(const Def& def) {
  def.add_entry();
  return nullptr;
}

// Whether every argument (one per named parameter) passes its test as it
// is: an int parameter's value needs no conversion.
inline bool Binder::pass_as_they_are(const Def& def, PyObject* const* args) {
  for (int i = 0; i < def.nparams_; ++i) {
    const Def::Slot& s = def.slots_[i];
    if (s.check == Check::none) continue;
    if (s.check == Check::to_int
            ? !Py_IS_TYPE(args[i], &PyLong_Type) && !(args[i] == Py_None && s.none_ok)
            : !detail::passes(s, args[i]))
      return false;
  }
  return true;
}

// The body of a function of this library runs at once when the arguments
// pass their tests as they are (a failure gets the entry a call leaves, the
// result its test); any other function of the package, or call, goes
// through its entry point. (Arguments that need no test at all take
// Def::run_plainly first.)
PyObject* Binder::run_function(PyObject* self, PyObject* const* args, size_t nargsf) {
  Function* fn = reinterpret_cast<Function*>(self);
  const Def& def = *fn->def;
  if (PyVectorcall_NARGS(nargsf) == def.nparams_ && !def.has_kwargs_ &&
      def.file_ == detail::library_file && pass_as_they_are(def, args))
    return run(fn, def, args);
  return fn->vectorcall(self, args, nargsf, nullptr);
}

Owned run_function(PyObject* fn, PyObject* const* args, size_t nargsf) {
  return steal(Binder::run_function(fn, args, nargsf));
}

// A result of another type than the annotation's: None passes, `int`
// converts, anything else is a TypeError.
PyObject* Binder::result_failed(const Def& def, PyObject* result) {
  result = detail::check_result(def.result_, steal(result));
  if (!result) add_traceback(def.traceback_name_.c_str(), detail::state_file(), def.line_);
  return result;
}

// The plainest call (all parameters by position, nothing to test) runs the
// body at once; the function keeps no more than it needs for a failure.
PyObject* Binder::call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  Function* fn = reinterpret_cast<Function*>(self);
  const Def& def = *fn->def;
  if (PyVectorcall_NARGS(nargsf) == def.plain_nargs_ && !kwnames) [[likely]] {
    PyObject* result = def.body_(*fn, Args{args}).take().release();
    if (!result) [[unlikely]]
      return failed(*fn->def);
    return result;
  }
  return call_tested(fn, args, PyVectorcall_NARGS(nargsf), kwnames);
}

PyObject* Binder::call_checked(PyObject* self, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) {
  Function* fn = reinterpret_cast<Function*>(self);
  const Def& def = *fn->def;
  if (PyVectorcall_NARGS(nargsf) == def.direct_nargs_ && !kwnames) [[likely]] {
    if (def.nchecked_ && !check_args(def, args)) return nullptr;
    return run(fn, def, args);
  }
  return call_tested(fn, args, PyVectorcall_NARGS(nargsf), kwnames);
}

// Whether the keywords are the names of the parameters after the positional
// ones, in order (identity, as the interpreter's call sites pass them): then
// the caller's array is already in parameter order.
inline bool Binder::in_order(const Def& def, Py_ssize_t nargs, PyObject* kwnames) {
  const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k)
    if (PyTuple_GET_ITEM(kwnames, k) != def.slots_[nargs + k].name) return false;
  return true;
}

[[gnu::noinline]] PyObject* Binder::call_tested(Function* fn, PyObject* const* args,
                                                Py_ssize_t nargs, PyObject* kwnames) {
  const Def& def = *fn->def;
  // (All positional with the direct count never gets here: the entry points
  // run that themselves.)
  if (kwnames && nargs + PyTuple_GET_SIZE(kwnames) == def.direct_nargs_ &&
      in_order(def, nargs, kwnames)) [[likely]] {
    if (def.nchecked_ && !check_args(def, args)) return nullptr;
    return run(fn, def, args);
  }
  return call_bound(fn, args, nargs, kwnames);
}

// Keywords out of order or defaults to fill: binding into slots. Apart from
// call_tested, so that a keyword call in order does not set up this frame.
[[gnu::noinline]] PyObject* Binder::call_bound(Function* fn, PyObject* const* args,
                                               Py_ssize_t nargs, PyObject* kwnames) {
  const Def& def = *fn->def;
  if (kwnames && !def.has_kwargs_ && nargs <= def.nparams_) {
    PyObject* slots[Def::kMaxParams] = {};
    if (bind_by_identity(fn, args, nargs, kwnames, slots)) return run_bound(fn, slots);
  }
  return call_slow(fn, args, nargs, kwnames);
}

PyObject* Binder::call_noargs(PyObject* self, PyObject* const*, size_t nargsf, PyObject* kwnames) {
  Function* fn = reinterpret_cast<Function*>(self);
  const Def& def = *fn->def;
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs > 0 || (kwnames && PyTuple_GET_SIZE(kwnames))) [[unlikely]]
    return noargs_error(def, nargs);
  return run(fn, def, nullptr);
}

// Whether the caller's keywords can reach a pass-through body as they came:
// each name an interned exact str (so that identity decides equality) that
// names no parameter and comes once. Anything else takes the general path,
// which gives the same keywords through a dict.
inline bool Binder::keyword_passes(const Def& def, PyObject* key) {
  if (!PyUnicode_CheckExact(key) || !PyUnicode_CHECK_INTERNED(key)) return false;
  for (int i = 0; i < def.nparams_; ++i)
    if (def.slots_[i].name == key) return false;
  return true;
}

// One keyword, the usual case, is tested inline.
inline bool Binder::keywords_pass_quickly(const Def& def, PyObject* kwnames) {
  return PyTuple_GET_SIZE(kwnames) == 1 ? keyword_passes(def, PyTuple_GET_ITEM(kwnames, 0))
                                        : keywords_pass(def, kwnames);
}

[[gnu::noinline]] bool Binder::keywords_pass(const Def& def, PyObject* kwnames) {
  const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
  PyObject* const* keys = &PyTuple_GET_ITEM(kwnames, 0);
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyObject* key = keys[k];
    if (!keyword_passes(def, key)) return false;
    for (Py_ssize_t j = 0; j < k; ++j)
      if (keys[j] == key) return false;
  }
  return true;
}

PyObject* Binder::call_passthrough(PyObject* self, PyObject* const* args, size_t nargsf,
                                   PyObject* kwnames) {
  Function* fn = reinterpret_cast<Function*>(self);
  const Def& def = *fn->def;
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs == def.direct_nargs_ && (!kwnames || keywords_pass(def, kwnames))) [[likely]] {
    const Keywords passed{kwnames && PyTuple_GET_SIZE(kwnames) ? kwnames : nullptr, args + nargs};
    PyObject* slots[Def::kMaxParams + 1];
    copy_positional(args, nargs, slots);
    slots[nargs] = as_slot(&passed);
    if (def.nchecked_ && !check_args(def, slots)) return nullptr;
    return run(fn, def, slots);
  }
  return call_slow(fn, args, nargs, kwnames);
}

// The fast form of a forwarding body: the caller's vector as it came, when
// binding would hand the body the same arguments and keywords. Parameters
// with a test take forward_tested(), so that this path keeps only the
// function across the body's call.
PyObject* Binder::call_forward(PyObject* self, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) {
  Function* fn = reinterpret_cast<Function*>(self);
  const Def& def = *fn->def;
  if (PyVectorcall_NARGS(nargsf) == def.direct_nargs_ && !def.nchecked_ &&
      (!kwnames || keywords_pass_quickly(def, kwnames))) [[likely]]
    return finished(def, def.forward_(*fn, args, nargsf, kwnames).take().release());
  return forward_tested(fn, args, nargsf, kwnames);
}

[[gnu::noinline]] PyObject* Binder::forward_tested(Function* fn, PyObject* const* args,
                                                   size_t nargsf, PyObject* kwnames) {
  const Def& def = *fn->def;
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs == def.direct_nargs_ && (!kwnames || keywords_pass_quickly(def, kwnames))) {
    if (!check_args(def, args)) return nullptr;
    return finished(def, def.forward_(*fn, args, nargsf, kwnames).take().release());
  }
  return call_slow(fn, args, nargs, kwnames);
}

PyObject* Binder::binding_failed(const Def& def) {
  add_traceback(def.traceback_name_.c_str(), detail::state_file(), def.line_);
  return nullptr;
}

PyObject* Binder::noargs_error(const Def& def, Py_ssize_t nargs) {
  if (nargs > 0)
    PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", def.name_, "takes no arguments",
                 nargs);
  else
    PyErr_Format(PyExc_TypeError, "%.200s() %s", def.name_, "takes no keyword arguments");
  return binding_failed(def);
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

// `format` has one %U for the keyword, or none.
PyObject* Binder::keyword_error(const Def& def, const char* format, PyObject* key) {
  PyErr_Format(PyExc_TypeError, format, def.name_, key);
  return binding_failed(def);
}

// Converts the int parameters (in order) and runs the body.
[[gnu::noinline]] PyObject* Binder::convert_and_run(Function* fn, PyObject** slots) {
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

inline PyObject* Binder::run_bound(Function* fn, PyObject** slots) {
  const Def& def = *fn->def;
  if (def.converts_) return convert_and_run(fn, slots);
  if (def.nchecked_ && !check_args(def, slots)) return nullptr;
  return run(fn, def, slots);
}

// The interpreter's call sites pass a parameter's name as the very object
// the parameter has (both interned): such keywords bind by identity, with no
// comparison and no error to report. Anything else returns false, for the
// general path.
inline bool Binder::bind_by_identity(const Function* fn, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames, PyObject** slots) {
  const Def& def = *fn->def;
  const Py_ssize_t n = def.nparams_;
  copy_positional(args, nargs, slots);
  const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
#pragma GCC unroll 1
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t i = nargs;
#pragma GCC unroll 1
    for (; i < n; ++i)
      if (def.slots_[i].name == key) break;
    if (i == n || slots[i]) return false;
    slots[i] = args[nargs + k];
  }
#pragma GCC unroll 1
  for (Py_ssize_t i = nargs; i < n; ++i) {
    if (slots[i]) continue;
    if (i < def.nrequired_) return false;
    slots[i] = PyTuple_GET_ITEM(fn->defaults, i - def.nrequired_);
  }
  return true;
}

[[gnu::noinline]] PyObject* Binder::call_slow(Function* fn, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
  const Def& def = *fn->def;
  const int n = def.nparams_;
  if (nargs > n) return count_error(def, nargs, true);
  if (!kwnames && nargs < def.nrequired_) return count_error(def, nargs, false);

  PyObject* slots[Def::kMaxParams + 1];
  for (int i = 0; i <= n; ++i) slots[i] = i < nargs ? args[i] : nullptr;
  Owned kwargs;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    PyObject* value = args[nargs + k];
    if (!PyUnicode_Check(key)) [[unlikely]]
      return keyword_error(def, "%.200s() keywords must be strings", nullptr);
    int index = -1;
    for (int i = 0; i < n && index < 0; ++i)
      if (def.slots_[i].name == key) index = i;
    for (int i = 0; i < n && index < 0; ++i)
      if (PyUnicode_Compare(def.slots_[i].name, key) == 0) index = i;
    if (index >= 0) {
      if (slots[index]) [[unlikely]]
        return keyword_error(def, "%s() got multiple values for keyword argument '%U'", key);
      slots[index] = value;
    } else if (def.has_kwargs_) {
      if (!kwargs && !(kwargs = steal(PyDict_New()))) return binding_failed(def);
      if (PyDict_SetItem(kwargs, key, value) < 0) return binding_failed(def);
    } else {
      return keyword_error(def, "%s() got an unexpected keyword argument '%U'", key);
    }
  }
  for (int i = 0; i < n; ++i) {
    if (slots[i]) continue;
    if (i < def.nrequired_) [[unlikely]]  // "given": the unfilled one's position
      return count_error(def, i, false);
    slots[i] = PyTuple_GET_ITEM(fn->defaults, i - def.nrequired_);
  }
  Keywords passed;
  Owned names, values;
  if (def.passthrough_) {
    if (kwargs && !split_keywords(kwargs, &names, &values, &passed)) return binding_failed(def);
    slots[n] = as_slot(&passed);
  } else if (def.has_kwargs_) {
    if (!kwargs && !(kwargs = steal(PyDict_New()))) return binding_failed(def);
    slots[n] = kwargs;
  }
  return run_bound(fn, slots);
}

}  // namespace vk
