// Calls and attribute reads that hand back owned references.
#pragma once

#include "frame/compat.hpp"
#include "frame/ref.hpp"

namespace vk {

// dict[key] without running a __getitem__ (for an exact dict): 1 with
// `value` a new reference, 0 when the key is missing, -1 with an exception.
inline int dict_item(PyObject* dict, PyObject* key, Owned& value) {
  PyObject* found = nullptr;
  const int got = compat::dict_get(dict, key, &found);
  value = steal(found);
  return got;
}

// list[index] (a new reference) while the list is that long, else empty
// without an exception; another thread may shorten the list meanwhile.
inline Owned list_item(PyObject* list, Py_ssize_t index) { return compat::list_item(list, index); }

inline Owned getattr(PyObject* obj, PyObject* name) { return steal(PyObject_GetAttr(obj, name)); }

// obj.name = value for an interned `name` (a vk::Name): 0, or -1 with the
// exception set. What setattr() does once it has interned the name, which
// such a name needs not: the type's own store (when it is the generic
// store, called directly).
inline int set_attr(PyObject* obj, PyObject* name, PyObject* value) {
  const setattrofunc store = Py_TYPE(obj)->tp_setattro;
  if (store == PyObject_GenericSetAttr) return PyObject_GenericSetAttr(obj, name, value);
  return PyObject_SetAttr(obj, name, value);
}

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

// The keywords a pass-through `**kwargs` collects, as the caller passed them
// (duplicates already merged, last value winning, as a dict would).
struct Keywords {
  PyObject* names = nullptr;          // tuple of str, or null when there are none
  PyObject* const* values = nullptr;  // one per name, in the same order
  Py_ssize_t size() const { return names ? PyTuple_GET_SIZE(names) : 0; }
  // A new dict of them, for a body that needs one.
  Owned dict() const;
};

// args[0].name(*args[1:nargs], **keywords named by kwnames), for a vector
// as the vectorcall protocol passes it (a vk::Def::Forward's): handed on.
inline Owned call_method_vector(PyObject* name, PyObject* const* args, size_t nargsf,
                                PyObject* kwnames) {
  return steal(PyObject_VectorcallMethod(name, args, nargsf, kwnames));
}

// self.name(**keywords) in one vectorcall: no dict, no bound method.
Owned call_method_many(PyObject* self, PyObject* name, const Keywords& keywords);
inline Owned call_method_kw(PyObject* self, PyObject* name, const Keywords& keywords) {
  constexpr Py_ssize_t kOnStack = 6;
  const Py_ssize_t n = keywords.size();
  if (n > kOnStack) [[unlikely]]
    return call_method_many(self, name, keywords);
  PyObject* argv[2 + kOnStack];  // a spare slot first, then self and the values
  argv[1] = self;
  for (Py_ssize_t i = 0; i < n; ++i) argv[2 + i] = keywords.values[i];
  return steal(PyObject_VectorcallMethod(name, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         keywords.names));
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
