// Vectorcall entry points (internal); make_function picks one per function.
#pragma once

#include "frame/function.hpp"

namespace vk {

struct Binder {
  static vectorcallfunc entry_for(const Def& def);
  static PyObject* call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);
  static PyObject* call_noargs(PyObject* self, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames);

 private:
  static PyObject* call_slow(Function* fn, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
  static PyObject* convert_and_run(Function* fn, PyObject** slots);
  static bool check_args(const Def& def, PyObject* const* slots);
  static PyObject* run(Function* fn, const Def& def, PyObject* const* slots);
  static PyObject* failed(const Def& def);
  static PyObject* binding_failed(const Def& def);
  static PyObject* count_error(const Def& def, Py_ssize_t given, bool too_many);
};

}  // namespace vk
