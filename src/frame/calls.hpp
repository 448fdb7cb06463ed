// Calls and attribute reads that hand back owned references.
#pragma once

#include "frame/ref.hpp"

namespace vk {

inline Owned getattr(PyObject* obj, PyObject* name) { return steal(PyObject_GetAttr(obj, name)); }

// callable(*args)
template <class... A>
Owned call(PyObject* callable, A... args) {
  // The spare first slot lets the callee prepend `self` without copying.
  PyObject* argv[] = {nullptr, static_cast<PyObject*>(args)...};
  return steal(PyObject_Vectorcall(callable, argv + 1,
                                   sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// self.name(*args), through ordinary attribute look-up.
template <class... A>
Owned call_method(PyObject* self, PyObject* name, A... args) {
  PyObject* argv[] = {nullptr, self, static_cast<PyObject*>(args)...};
  return steal(PyObject_VectorcallMethod(
      name, argv + 1, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// self.name as a method call reads it, without making a bound method: an
// instance attribute or a data descriptor first, then the class. `*unbound`
// tells whether the result is a function of the class, to be called with
// self in front; otherwise it is the attribute's value itself.
Owned get_method(PyObject* self, PyObject* name, bool* unbound);

// callable(*args, **kwargs) with a dict of keywords (copied by the call).
inline Owned call_with_kwargs(PyObject* callable, PyObject* args_tuple, PyObject* kwargs) {
  return steal(PyObject_Call(callable, args_tuple, kwargs));
}

}  // namespace vk
