// Vectorcall entry points (internal); make_function picks one per function.
#pragma once

#include "frame/function.hpp"

namespace vk {

struct Binder {
  static vectorcallfunc entry_for(const Def& def);
  static PyObject* call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);
  static PyObject* call_checked(PyObject* self, PyObject* const* args, size_t nargsf,
                                PyObject* kwnames);
  static PyObject* call_noargs(PyObject* self, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames);
  static PyObject* call_passthrough(PyObject* self, PyObject* const* args, size_t nargsf,
                                    PyObject* kwnames);
  static PyObject* call_forward(PyObject* self, PyObject* const* args, size_t nargsf,
                                PyObject* kwnames);
  static PyObject* run_function(PyObject* self, PyObject* const* args, size_t nargsf);

 private:
  static PyObject* call_tested(Function* fn, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);
  static PyObject* call_bound(Function* fn, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
  static bool bind_by_identity(const Function* fn, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames, PyObject** slots);
  static PyObject* convert_and_run(Function* fn, PyObject** slots);
  static PyObject* run_bound(Function* fn, PyObject** slots);
  static PyObject* call_slow(Function* fn, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
  static bool check_args(const Def& def, PyObject* const* slots);
  static bool pass_as_they_are(const Def& def, PyObject* const* args);
  static bool in_order(const Def& def, Py_ssize_t nargs, PyObject* kwnames);
  static bool keywords_pass(const Def& def, PyObject* kwnames);
  static bool keyword_passes(const Def& def, PyObject* key);
  static bool keywords_pass_quickly(const Def& def, PyObject* kwnames);
  static PyObject* forward_tested(Function* fn, PyObject* const* args, size_t nargsf,
                                  PyObject* kwnames);
  static PyObject* run(Function* fn, const Def& def, PyObject* const* slots);
  static PyObject* finished(const Def& def, PyObject* result);
  // Cold paths: errors and their traceback entries, kept out of the entry points.
  VK_ERROR_PATH static PyObject* failed(const Def& def);
  VK_ERROR_PATH static PyObject* result_failed(const Def& def, PyObject* result);
  VK_ERROR_PATH static PyObject* binding_failed(const Def& def);
  VK_ERROR_PATH static PyObject* count_error(const Def& def, Py_ssize_t given, bool too_many);
  VK_ERROR_PATH static PyObject* keyword_error(const Def& def, const char* format, PyObject* key);
  VK_ERROR_PATH static PyObject* noargs_error(const Def& def, Py_ssize_t nargs);
};

}  // namespace vk
