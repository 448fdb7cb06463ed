// The class protocol: bases through __mro_entries__, the most derived
// metaclass, its __prepare__, then __module__, __qualname__, __doc__,
// __orig_bases__ and the body's assignments in source order.
#include "frame/classes.hpp"

#include <cstring>

#include "frame/function.hpp"
#include "frame/state.hpp"

namespace vk {

namespace {

// getattr(obj, name, None) as a null Owned without an exception.
Owned optional_attr(PyObject* obj, const char* name) {
  Owned value = steal(PyObject_GetAttrString(obj, name));
  // Only AttributeError counts as absence. Any other exception stays pending, so a caller that
  // gets null has to ask PyErr_Occurred which case it is.
  if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
  return value;
}

// Replaces every base that has __mro_entries__ by the tuple it returns.
Owned resolve_bases(PyObject* bases, bool* changed) {
  *changed = false;
  Owned resolved = steal(PyList_New(0));
  if (!resolved) return {};
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
    PyObject* base = PyTuple_GET_ITEM(bases, i);
    // Real classes are kept as they are, without being asked for __mro_entries__.
    Owned entries_fn = PyType_Check(base) ? Owned() : optional_attr(base, "__mro_entries__");
    if (!entries_fn) {
      if (PyErr_Occurred() || PyList_Append(resolved, base) < 0) return {};
      continue;
    }
    // The hook receives the whole original tuple, not the list resolved so far.
    Owned entries = steal(PyObject_CallOneArg(entries_fn, bases));
    if (!entries) return {};
    if (!PyTuple_Check(entries)) {
      PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
      return {};
    }
    *changed = true;
    // The entries take the base's place: (A, g) becomes (A, B, C) if g returns (B, C), and an
    // empty tuple removes g.
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(entries.get()); ++k)
      if (PyList_Append(resolved, PyTuple_GET_ITEM(entries.get(), k)) < 0) return {};
  }
  return steal(PyList_AsTuple(resolved));
}

// The most derived metaclass of the bases (type without bases).
PyObject* select_metaclass(PyObject* bases) {
  // The winner only ever moves to a subtype of itself. With metaclasses type, M, type, where M
  // derives from type, it goes from type to M and stays there. The result is borrowed, kept alive
  // by the bases.
  PyTypeObject* winner = &PyType_Type;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
    PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(bases, i));
    if (PyType_IsSubtype(winner, candidate)) continue;
    if (PyType_IsSubtype(candidate, winner)) {
      winner = candidate;
      continue;
    }
    PyErr_SetString(PyExc_TypeError,
                    "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                    "subclass of the metaclasses of all its bases");
    return nullptr;
  }
  return reinterpret_cast<PyObject*>(winner);
}

}  // namespace

bool ClassBody::set(const char* name, Owned value) {
  if (!value) return false;
  if (std::strcmp(name, "__init__") == 0) sets_init_ = true;
  Owned key = steal(PyUnicode_InternFromString(name));
  return key && PyObject_SetItem(ns_, key, value) == 0;
}

bool ClassBody::def(const Def& def) {
  return set(def.name(), make_function(def, nullptr, lifetime_));
}

bool ClassBody::def_static(const Def& def, PyObject* staticmethod_builtin) {
  Owned fn = make_function(def, nullptr, lifetime_);
  return fn && set(def.name(), steal(PyObject_CallOneArg(staticmethod_builtin, fn)));
}

bool ClassBody::def_class(const Def& def) {
  Owned fn = make_function(def, nullptr, lifetime_);
  return fn && set(def.name(), steal(PyClassMethod_New(fn)));
}

Owned ClassBody::function_with_class_cell(const Def& def) {
  // The cell is created empty on first use and shared by later functions of the same class body.
  if (!cell_ && !(cell_ = steal(PyCell_New(nullptr)))) return {};
  Owned closure = steal(PyTuple_Pack(1, cell_.get()));
  return closure ? make_function(def, closure, lifetime_) : Owned();
}

Owned super_attr(const Function& fn, PyObject* self, PyObject* name) {
  PyObject* cls = PyCell_GET(fn.closure_item(0).get());
  // The cell stays empty until the metaclass has created the class, so a method called from within
  // the class body ends up here.
  if (!cls) {
    PyErr_SetString(PyExc_RuntimeError, "super(): empty __class__ cell");
    return {};
  }
  Owned proxy = steal(
      PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), cls, self, nullptr));
  return proxy ? steal(PyObject_GetAttr(proxy, name)) : Owned();
}

Owned make_class(const ClassDef& def, PyObject* original_bases, Lifetime lifetime) {
  bool changed = false;
  Owned bases = resolve_bases(original_bases, &changed);
  if (!bases) return {};
  PyObject* meta = select_metaclass(bases);
  if (!meta) return {};
  Owned name = steal(PyUnicode_FromString(def.name));
  Owned prepare = name ? steal(PyObject_GetAttrString(meta, "__prepare__")) : Owned();
  Owned ns = prepare
                 ? steal(PyObject_CallFunctionObjArgs(prepare, name.get(), bases.get(), nullptr))
                 : Owned();
  if (!ns) return {};
  ClassBody body(ns, lifetime);
  if (!body.set("__module__", ref(detail::state.import_path)) ||
      !body.set("__qualname__", steal(PyUnicode_FromString(def.qualname))))
    return {};
  if (def.doc && !body.set("__doc__", steal(PyUnicode_FromString(def.doc)))) return {};
  if (changed && !body.set("__orig_bases__", ref(original_bases))) return {};
  if (!def.body(body)) return {};
  if (body.cell_ && !body.set("__classcell__", ref(body.cell_))) return {};
  Owned cls = steal(PyObject_CallFunctionObjArgs(meta, name.get(), bases.get(), ns.get(), nullptr));
  if (cls && body.sets_init_ && PyType_Check(cls.get()) &&
      !compat::load_relaxed(&detail::init_slot))
    compat::store_relaxed(&detail::init_slot, reinterpret_cast<PyTypeObject*>(cls.get())->tp_init);
  return cls;
}

}  // namespace vk
