/*
 * Implements a Python iterator driven by a native step function over a state object.
 * make_generator() pairs a definition with its state, and each iteration goes from gen_iternext
 * through the object's own next pointer to the definition's step, until a step yields no value and
 * the state is dropped. The definition's create() and set_generator_type() must both have
 * succeeded before make_generator() runs, as it uses the interned names and the shared type
 * unchecked.
 */
#include "frame/generator.hpp"

#include <cstring>

#include "frame/state.hpp"

namespace vk {

namespace {

PyTypeObject* shared_generator_type = nullptr;

int gen_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<Generator*>(self)->state);
  return 0;
}

int gen_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<Generator*>(self)->state);
  return 0;
}

void gen_dealloc(PyObject* self) {
  Generator* g = reinterpret_cast<Generator*>(self);
  PyObject_GC_UnTrack(self);
  gen_clear(self);
  // Not part of gen_clear: the repr and the getters read both names without a null check, and
  // plain strings cannot form a reference cycle.
  Py_CLEAR(g->name);
  Py_CLEAR(g->qualname);
  PyObject_GC_Del(self);
}

PyObject* gen_repr(PyObject* self) {
  return PyUnicode_FromFormat("<native generator object %U at %p>",
                              reinterpret_cast<Generator*>(self)->qualname, self);
}

// Runs the step of the library that made the generator.
PyObject* gen_iternext(PyObject* self) {
  Generator* g = reinterpret_cast<Generator*>(self);
  if (!g->state) return nullptr;  // exhausted before
  return g->next(self);
}

PyObject* gen_get_name(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<Generator*>(self)->name);
}
PyObject* gen_get_qualname(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<Generator*>(self)->qualname);
}

PyGetSetDef gen_getset[] = {
    {"__name__", gen_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", gen_get_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject gen_type = {PyVarObject_HEAD_INIT(nullptr, 0)};  // filled on first use
#pragma GCC diagnostic pop

}  // namespace

struct GeneratorCalls {
  static PyObject* next(PyObject* self) {
    Generator* g = reinterpret_cast<Generator*>(self);
    const GeneratorDef& def = *g->def;
    // An empty result means either finished or failed; only the pending exception tells them
    // apart. A null return with no exception set ends the iteration.
    PyObject* value = def.step_(g->state).take().release();
    if (value) return value;
    // A null state marks the generator as exhausted, so gen_iternext never calls the step again,
    // even after an error.
    Py_CLEAR(g->state);  // finished either way
    if (PyErr_Occurred())
      add_traceback(def.traceback_name_.c_str(), detail::state_file(), take_failed_line(def.line_));
    return nullptr;
  }
};

namespace detail {

PyTypeObject* ready_generator_type() {
  if (gen_type.tp_flags & Py_TPFLAGS_READY) return &gen_type;
  gen_type.tp_name = "velkor.native_generator";
  gen_type.tp_basicsize = sizeof(Generator);
  gen_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                      Py_TPFLAGS_DISALLOW_INSTANTIATION;
  gen_type.tp_dealloc = gen_dealloc;
  gen_type.tp_traverse = gen_traverse;
  gen_type.tp_clear = gen_clear;
  gen_type.tp_repr = gen_repr;
  gen_type.tp_iter = PyObject_SelfIter;
  gen_type.tp_iternext = gen_iternext;
  gen_type.tp_getset = gen_getset;
  return PyType_Ready(&gen_type) == 0 ? &gen_type : nullptr;
}

void set_generator_type(PyTypeObject* type) { shared_generator_type = type; }

}  // namespace detail

GeneratorDef::GeneratorDef(const char* qualname, Step step, std::source_location where)
    : qualname_(qualname), step_(step), line_(static_cast<int>(where.line())) {}

bool GeneratorDef::create() {
  if (qualname_obj_) return true;
  // "Outer.items" gives the name "items"; a qualname without a dot is used whole.
  const char* dot = std::strrchr(qualname_, '.');
  if (!(name_obj_ = PyUnicode_InternFromString(dot ? dot + 1 : qualname_))) return false;
  if (!(qualname_obj_ = PyUnicode_InternFromString(qualname_))) return false;
  return traceback_name_.assign(detail::state.def->import_path, qualname_);
}

Owned make_generator(const GeneratorDef& def, Owned state) {
  if (!state) return {};
  Generator* g = PyObject_GC_New(Generator, shared_generator_type);
  // If allocation fails, `state` still owns its reference and releases it on return.
  if (!g) return {};
  g->next = GeneratorCalls::next;
  g->def = &def;
  g->state = state.release();
  g->name = Py_NewRef(def.name_obj_);
  g->qualname = Py_NewRef(def.qualname_obj_);
  // Tracked only once every field is set, since the new memory is not zeroed and a collection may
  // traverse the object from here on.
  PyObject_GC_Track(g);
  return steal(reinterpret_cast<PyObject*>(g));
}

}  // namespace vk
