#include "frame/shared_types.hpp"

#include "frame/compat.hpp"
#include "frame/function.hpp"
#include "frame/generator.hpp"

namespace vk {

namespace {

struct SharedType {
  const char* attribute;
  Py_ssize_t basicsize;
  PyTypeObject* (*ready)();
  void (*set)(PyTypeObject*);
};

const SharedType shared_types[] = {
    {"function_type", sizeof(Function), detail::ready_function_type, detail::set_function_type},
    {"generator_type", sizeof(Generator), detail::ready_generator_type, detail::set_generator_type},
};

bool loaded = false;

bool take_from(PyObject* holder) {
  for (const SharedType& t : shared_types) {
    Owned type = steal(PyObject_GetAttrString(holder, t.attribute));
    if (!type) return false;
    if (!PyType_Check(type) ||
        reinterpret_cast<PyTypeObject*>(type.get())->tp_basicsize != t.basicsize) {
      PyErr_Format(PyExc_ImportError, "%s holds a %s of another layout", kSharedModuleName,
                   t.attribute);
      return false;
    }
    t.set(reinterpret_cast<PyTypeObject*>(type.release()));  // kept for good
  }
  return compat::take_dict_watch(holder);
}

bool publish() {
  Owned holder = steal(PyModule_New(kSharedModuleName));
  if (!holder) return false;
  for (const SharedType& t : shared_types) {
    PyTypeObject* type = t.ready();
    if (!type || PyModule_AddObjectRef(holder, t.attribute, reinterpret_cast<PyObject*>(type)) < 0)
      return false;
  }
  return compat::publish_dict_watch(holder) &&
         PyDict_SetItemString(PyImport_GetModuleDict(), kSharedModuleName, holder) == 0 &&
         take_from(holder);
}

}  // namespace

bool load_shared_types() {
  if (loaded) return true;
  PyObject* holder = PyDict_GetItemString(PyImport_GetModuleDict(), kSharedModuleName);
  loaded = holder ? take_from(holder) : publish();
  return loaded;
}

}  // namespace vk
