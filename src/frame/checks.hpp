// Exact-type tests, the int conversion and result tests (internal).
#pragma once

#include "frame/signature.hpp"

namespace vk::detail {

inline PyTypeObject* builtin_type(Check check) {
  switch (check) {
    case Check::exact_str:
      return &PyUnicode_Type;
    case Check::exact_list:
      return &PyList_Type;
    case Check::exact_dict:
      return &PyDict_Type;
    case Check::exact_tuple:
      return &PyTuple_Type;
    case Check::to_int:
      return &PyLong_Type;
    default:
      return nullptr;
  }
}

// Whether `value` passes the exact-type test of `slot` (a test is declared).
inline bool passes(const Def::Slot& slot, PyObject* value) {
  PyTypeObject* type = slot.type;
  if (Py_IS_TYPE(value, type)) return true;
  if (value == Py_None) return slot.none_ok;
#if VELKOR_ACCEPT_BUILTIN_SUBCLASSES
  return PyObject_TypeCheck(value, type);
#else
  return false;
#endif
}

// Raises the TypeError for an argument that failed its test; returns false.
[[gnu::cold]] bool reject_argument(const Def::Slot& slot, PyObject* value);

// The int rule: None (when allowed) and exact ints pass, other numbers become
// int(value). `*out` receives the converted value, if any.
bool convert_int(const Def::Slot& slot, PyObject* value, Owned* out);

// Tests or converts a body's result by the return annotation.
[[gnu::cold]] PyObject* check_result(Check check, Owned result);

}  // namespace vk::detail
