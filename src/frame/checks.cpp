/*
 * Tests and converts arguments and results against the builtin type their annotation declares. A
 * refused value raises TypeError, and the functions report it as false or null. convert_int leaves
 * *out untouched when the value can be used as it is, so callers must keep the original for that
 * case. check_result instead consumes its reference and returns one the caller owns.
 */
#include "frame/checks.hpp"

namespace vk::detail {

namespace {
constexpr char kSubclassNote[] =
    "Subclasses of builtin types are rejected here, more strictly than PEP 484 asks; "
    "build with the CMake option VELKOR_ACCEPT_BUILTIN_SUBCLASSES=ON to accept them";
}

bool reject_argument(const Def::Slot& slot, PyObject* value) {
  PyTypeObject* type = builtin_type(slot.check);
  // True here means that only exactness failed, so the note on subclasses is added.
  const bool subclass = PyObject_TypeCheck(value, type);
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%s",
               PyUnicode_AsUTF8(slot.name), type->tp_name, Py_TYPE(value)->tp_name,
               subclass ? ". " : "", subclass ? kSubclassNote : "");
  return false;
}

bool convert_int(const Def::Slot& slot, PyObject* value, Owned* out) {
  if (PyLong_CheckExact(value) || (value == Py_None && slot.none_ok)) return true;
  // Exact ints have already returned, so this converts the rest: True becomes 1 and 2.7 becomes 2.
  if (value != Py_None && PyNumber_Check(value)) {
    *out = steal(PyNumber_Long(value));
    return *out != nullptr;
  }
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               PyUnicode_AsUTF8(slot.name), "int", Py_TYPE(value)->tp_name);
  return false;
}

PyObject* check_result(Check check, Owned result) {
  PyObject* value = result.get();
  // None passes whatever the check is.
  if (value == Py_None) return result.release();
  if (check == Check::to_int) {
    if (PyLong_CheckExact(value)) return result.release();
    if (PyNumber_Check(value)) return PyNumber_Long(value);
    PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", "int", Py_TYPE(value)->tp_name);
    return nullptr;
  }
  PyTypeObject* type = builtin_type(check);
  if (Py_IS_TYPE(value, type)) return result.release();
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", type->tp_name, Py_TYPE(value)->tp_name);
  return nullptr;
}

}  // namespace vk::detail
