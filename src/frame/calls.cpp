// Method look-up the way the interpreter's method calls do it.
#include "frame/calls.hpp"

#include "frame/compat.hpp"

namespace vk {

Owned get_method(PyObject* self, PyObject* name, bool* unbound) {
  *unbound = false;
  PyTypeObject* type = Py_TYPE(self);
  if (type->tp_getattro != PyObject_GenericGetAttr || !PyUnicode_CheckExact(name))
    return getattr(self, name);
  Owned descr = compat::type_lookup(type, name);  // held: a __get__ or __eq__ may drop it
  descrgetfunc get = nullptr;
  if (descr) {
    if (PyType_HasFeature(Py_TYPE(descr.get()), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
      *unbound = true;
    } else {
      get = Py_TYPE(descr.get())->tp_descr_get;
      if (get && Py_TYPE(descr.get())->tp_descr_set)  // a data descriptor wins
        return steal(get(descr, self, reinterpret_cast<PyObject*>(type)));
    }
  }
  if (Owned dict = compat::instance_dict(self)) {
    Owned value;
    const int got = dict_item(dict, name, value);
    if (got > 0) {
      *unbound = false;
      return value;
    }
    if (got < 0) return {};
  } else if (PyErr_Occurred()) {
    return {};
  }
  if (*unbound) return descr;
  if (get) return steal(get(descr, self, reinterpret_cast<PyObject*>(type)));
  if (descr) return descr;
  return getattr(self, name);  // raises the usual AttributeError (or runs __getattr__)
}

Owned Keywords::dict() const {
  Owned dict = steal(PyDict_New());
  if (!dict) return {};
  for (Py_ssize_t i = 0; i < size(); ++i)
    if (PyDict_SetItem(dict, PyTuple_GET_ITEM(names, i), values[i]) < 0) return {};
  return dict;
}

Owned call_method_many(PyObject* self, PyObject* name, const Keywords& keywords) {
  const Py_ssize_t n = keywords.size();
  // One spare slot, self, then the values: three keywords need five entries.
  PyObject** argv = PyMem_New(PyObject*, n + 2);
  if (!argv) return steal(PyErr_NoMemory());
  argv[1] = self;
  for (Py_ssize_t i = 0; i < n; ++i) argv[2 + i] = keywords.values[i];
  // The count is 1 because only self is positional; the keyword values are found through names.
  Owned result = steal(PyObject_VectorcallMethod(name, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                 keywords.names));
  PyMem_Free(argv);
  return result;
}

}  // namespace vk
