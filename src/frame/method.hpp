// A module's calls of its own methods from inside another one
// (`self.quote_identifier(...)` in build_select_query, `super().__init__()`,
// `cls()`): a function of the package runs without the interpreter's call,
// and a method known to be one of the module's own may run as the caller
// writes it; either way a failure gets the traceback entry the call would
// have left.
#pragma once

#include "frame/attr_cache.hpp"
#include "frame/function.hpp"

namespace vk {

// fn(*args) for `fn` of the package's function type: when it is this
// library's and the arguments need no binding and no test, its body runs
// at once; otherwise through its own entry point. `nargsf` as the vectorcall
// protocol has it.
Owned run_function(PyObject* fn, PyObject* const* args, size_t nargsf);

template <class... A>
[[gnu::always_inline]] inline Owned call_function(PyObject* fn, A... args) {
  PyObject* argv[] = {nullptr, static_cast<PyObject*>(args)...};
  Function* f = reinterpret_cast<Function*>(fn);
  bool ran;
  Owned result = f->def->run_plainly(*f, argv + 1, sizeof...(A), &ran);
  if (ran) return result;
  return run_function(fn, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET);
}

// found(self, *args) for `found`, what type(self)'s MRO gives for a name
// before binding (vk::SuperAttr): bound as attribute access binds it, with
// no bound method made for a function (one of the package's runs through
// call_function).
template <class... A>
[[gnu::always_inline]] inline Owned call_unbound(PyObject* found, PyObject* self, A... args) {
  PyTypeObject* kind = Py_TYPE(found);
  if (kind == function_type()) return call_function(found, self, args...);
  if (PyType_HasFeature(kind, Py_TPFLAGS_METHOD_DESCRIPTOR)) return call(found, self, args...);
  if (!kind->tp_descr_get) return call(found, args...);
  Owned bound = steal(kind->tp_descr_get(found, self, reinterpret_cast<PyObject*>(Py_TYPE(self))));
  return bound ? call(bound, args...) : Owned();
}

// cls(): when the class is made the stock way (its metaclass calls with
// type's own __call__, it allocates with object's __new__, and its __init__
// is looked up in its MRO) and that __init__ is a function of the package,
// the steps of the call are taken here: tp_new (which refuses an abstract
// class itself), then __init__ through call_function; anything else is
// called.
Owned construct(PyObject* cls);

// self.<name>, looked up as a method call looks it up (vk::MethodAttr),
// for the scope of the guard.
class Method {
 public:
  // False with the exception set when the look-up failed.
  bool resolve(PyObject* self, MethodAttr& site) {
    fn_ = site.hold(self, &unbound_);
    return fn_.get() != nullptr;
  }
  // Whether it is the function made from `def`, found on the class: then
  // the caller may do its body's work itself (run()).
  bool is(const Def& def) const {
    return unbound_ && Py_TYPE(fn_.get()) == function_type() && function().def == &def;
  }
  // Does the work of the method's body in place of calling it (it is()
  // the function of a known Def): true when `work` succeeds; a failure gets
  // the traceback entry that calling the method would have left.
  template <class Work>
  bool run(Work work) const {
    if (work()) return true;
    function().def->add_entry();
    return false;
  }
  // self.<name>(*args).
  template <class... A>
  Owned call(PyObject* self, A... args) const {
    return unbound_ ? call_unbound(fn_.get(), self, args...) : vk::call(fn_.get(), args...);
  }

 private:
  const Function& function() const { return *reinterpret_cast<const Function*>(fn_.get()); }

  Held fn_;
  bool unbound_ = false;
};

}  // namespace vk
