// Calls of a module's own methods (frame/method.hpp).
#include "frame/method.hpp"

#include "frame/classes.hpp"

namespace vk {

namespace {
Name init_name{"__init__"};
}  // namespace

Owned construct(PyObject* cls) {
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
  const initproc slot = compat::load_relaxed(&detail::init_slot);
  if (!PyType_Check(cls) || Py_TYPE(cls)->tp_call != PyType_Type.tp_call ||
      type->tp_new != PyBaseObject_Type.tp_new || !slot || type->tp_init != slot)
    return call(cls);
  Owned init = compat::type_lookup(type, init_name);  // held: tp_new may run code that rebinds it
  if (!init || Py_TYPE(init.get()) != function_type()) return call(cls);
  Owned no_args = steal(PyTuple_New(0));
  if (!no_args) return {};
  Owned built = steal(type->tp_new(type, no_args, nullptr));
  if (!built) return {};
  Owned done = call_function(init, built.get());
  if (!done) return {};
  if (done.get() != Py_None) {
    PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                 Py_TYPE(done.get())->tp_name);
    return {};
  }
  return built;
}

}  // namespace vk
