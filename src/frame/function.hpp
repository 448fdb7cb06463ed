// The native function type that every function of the package shares. The
// first module to load creates it and publishes it (shared_types.hpp); the
// others take it from there, so the layout below must only change together
// with the version in the name of the holder module.
#pragma once

#include "frame/signature.hpp"

namespace vk {

struct Function {
  PyObject_HEAD vectorcallfunc vectorcall;  // chosen once, by the library that made the function
  const Def* def;                           // static data of that library
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* annotations;
  PyObject* annotate;  // __annotate__ once read or set (3.14 and later)
  PyObject* defaults;  // tuple or None
  PyObject* globals;
  PyObject* code;
  PyObject* closure;  // tuple or None
  PyObject* dict;     // created on first use
  PyObject* weakrefs;

  Borrowed closure_item(Py_ssize_t i) const { return PyTuple_GET_ITEM(closure, i); }
};

namespace detail {
inline PyTypeObject* function_type = nullptr;  // strong; this library's view of the type
}  // namespace detail
inline PyTypeObject* function_type() { return detail::function_type; }

namespace detail {
// The function type for the shared holder module, readied on first use.
PyTypeObject* ready_function_type();
void set_function_type(PyTypeObject* type);
}  // namespace detail

// A new function object for `def`, closing over `closure` (a tuple) if given.
Owned make_function(const Def& def, PyObject* closure = nullptr,
                    Lifetime lifetime = Lifetime::referenced);

}  // namespace vk
