// The `with` statement: special-method look-up on the type, __enter__, and
// __exit__ on either way out, as the interpreter runs it.
#include "frame/context.hpp"

#include <utility>

#include "frame/calls.hpp"
#include "frame/compat.hpp"
#include "frame/constants.hpp"

namespace vk {

namespace {

Name enter_name{"__enter__"};
Name exit_name{"__exit__"};

// The not-a-context-manager errors, worded as the interpreter words them.
void raise_not_a_manager(PyObject* manager, bool has_enter) {
  PyErr_Format(PyExc_TypeError,
               has_enter ? "'%.200s' object does not support the context manager protocol "
                           "(missed __exit__ method)"
                         : "'%.200s' object does not support the context manager protocol",
               Py_TYPE(manager)->tp_name);
}

}  // namespace

// 1 found, 0 missing (nothing raised), -1 with an exception set.
int With::lookup(PyObject* name, Special* out) {
  PyTypeObject* type = Py_TYPE(manager_.get());
  // Never raises: special methods are looked up on the type only. Held: a
  // __get__ may drop the type's own reference.
  Owned found = compat::type_lookup(type, name);
  if (!found) return 0;
  PyObject* attr = found.get();
  if (PyType_HasFeature(Py_TYPE(attr), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
    out->callable = std::move(found);
    out->unbound = true;
    return 1;
  }
  descrgetfunc get = Py_TYPE(attr)->tp_descr_get;
  out->callable =
      get ? steal(get(attr, manager_, reinterpret_cast<PyObject*>(type))) : std::move(found);
  out->unbound = false;
  return out->callable ? 1 : -1;
}

Owned With::enter(PyObject* manager, std::source_location where) {
  manager_ = ref(manager);
  where_ = where;
  Special enter;
  int found = lookup(exit_name, &exit_);
  if (found == 0)
    raise_not_a_manager(manager, compat::type_lookup(Py_TYPE(manager), enter_name) != nullptr);
  if (found > 0) {
    found = lookup(enter_name, &enter);
    if (found == 0) raise_not_a_manager(manager, false);
  }
  Owned target;
  if (found > 0)
    target = enter.unbound ? call(enter.callable.get(), manager) : call(enter.callable.get());
  if (!target) {
    exit_ = Special();
    manager_ = Owned();
  }
  return target;
}

Owned With::call_exit(PyObject* type, PyObject* value, PyObject* traceback) {
  Special exit = std::exchange(exit_, Special());
  Owned manager = std::move(manager_);
  return exit.unbound ? call(exit.callable.get(), manager.get(), type, value, traceback)
                      : call(exit.callable.get(), type, value, traceback);
}

bool With::exit() {
  Owned result = call_exit(Py_None, Py_None, Py_None);
  if (!result) return fail(where_);
  return true;
}

bool With::exit_raised() {
  Owned exc = steal(compat::take_exception());
  Owned tb = steal(PyException_GetTraceback(exc));

  // While __exit__ runs, the exception is the one being handled, as in an
  // except block: sys.exception() sees it, and what __exit__ raises chains to it.
  Owned outer = steal(compat::swap_handled_exception(Py_NewRef(exc.get())));
  Owned result =
      call_exit(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc, tb ? tb.get() : Py_None);
  const int suppress = result ? PyObject_IsTrue(result) : -1;
  Py_XDECREF(compat::swap_handled_exception(outer.release()));

  if (suppress < 0) return fail(where_);
  if (suppress) {
    take_failed_line(0);  // the block's failure is forgotten with its exception
    return true;
  }
  compat::restore_exception(exc.release());  // with its traceback
  return false;
}

}  // namespace vk
