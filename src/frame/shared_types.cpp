#include "frame/shared_types.hpp"

#include "frame/calls.hpp"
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

// A new holder with this library's types and the package's dict watcher.
Owned make_holder() {
  Owned holder = steal(PyModule_New(kSharedModuleName));
  if (!holder) return {};
  for (const SharedType& t : shared_types) {
    PyTypeObject* type = t.ready();
    if (!type || PyModule_AddObjectRef(holder, t.attribute, reinterpret_cast<PyObject*>(type)) < 0)
      return {};
  }
  if (!compat::publish_dict_watch(holder)) return {};
  return holder;
}

}  // namespace

bool load_shared_types() {
  if (loaded) return true;
  PyObject* modules = PyImport_GetModuleDict();
  Owned name = steal(PyUnicode_FromString(kSharedModuleName));
  if (!name) return false;
  Owned holder;
  if (dict_item(modules, name, holder) < 0) return false;
  if (!holder) {
    Owned made = make_holder();
    if (!made) return false;
    // Two modules of the package may initialise at once (in two threads, or
    // one while code run by the other's types switches threads): the first
    // holder to reach sys.modules is the one every module takes.
    holder = compat::dict_setdefault(modules, name, made);
    if (!holder) return false;
    if (holder.get() != made.get()) compat::withdraw_dict_watch();
  }
  loaded = take_from(holder);
  return loaded;
}

}  // namespace vk
