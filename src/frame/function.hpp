// The native function type that every function of the package shares. The
// first module to load creates it and publishes it in a private module in
// sys.modules whose name carries the layout version; the others take it from
// there, so the layout below must only change together with that version.
#pragma once

#include "frame/signature.hpp"

namespace vk {

inline constexpr const char kSharedModuleName[] = "_velkor_native_function_v1";

struct Function {
  PyObject_HEAD vectorcallfunc vectorcall;  // chosen once, by the library that made the function
  const Def* def;                           // static data of that library
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* annotations;
  PyObject* defaults;  // tuple or None
  PyObject* globals;
  PyObject* code;
  PyObject* closure;  // tuple or None
  PyObject* dict;     // created on first use
  PyObject* weakrefs;

  Borrowed closure_item(Py_ssize_t i) const { return PyTuple_GET_ITEM(closure, i); }
};

// Finds or creates the shared type; false with an exception set.
bool load_function_type();
PyTypeObject* function_type();

// A new function object for `def`, closing over `closure` (a tuple) if given.
Owned make_function(const Def& def, PyObject* closure = nullptr);

}  // namespace vk
