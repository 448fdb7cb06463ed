// `import M` and `from M import a, b`: a module already in sys.modules (with
// every requested name) is used without calling the import system.
#include "frame/imports.hpp"

#include <cstring>

#include "frame/state.hpp"

namespace vk {

namespace {

// Runs the full import with the module's own dict as globals, which is what a package-relative
// level is resolved against. With a null fromlist a dotted name gives its top-level package; with
// a non-empty one it gives the named module itself.
Owned import_level(PyObject* module, PyObject* fromlist, int level) {
  Owned locals = steal(PyDict_New());
  if (!locals) return {};
  return steal(
      PyImport_ImportModuleLevelObject(module, detail::state.dict, locals, fromlist, level));
}

}  // namespace

bool Import::create() {
  if (module_obj_) return true;
  if (!(module_obj_ = PyUnicode_InternFromString(module_))) return false;
  const char* dot = std::strchr(module_, '.');
  // For "a.b.c" this is "a". Without a dot both fields hold the same object, and run() and
  // run_as() compare the pointers to tell the two cases apart.
  top_obj_ = dot ? PyUnicode_FromStringAndSize(module_, dot - module_) : Py_NewRef(module_obj_);
  if (!top_obj_) return false;
  bound_text_ = PyUnicode_AsUTF8(top_obj_);
  return bound_text_ != nullptr;
}

Owned Import::run() const {
  Owned cached = steal(PyImport_GetModule(module_obj_));
  // A None entry blocks the import; the import system reports that.
  if (cached && cached.get() != Py_None) {
    if (top_obj_ == module_obj_) return cached;
    Owned top = steal(PyImport_GetModule(top_obj_));
    if (top || PyErr_Occurred()) return top;
  } else if (PyErr_Occurred()) {
    return {};
  }
  return import_level(module_obj_, nullptr, 0);
}

Owned Import::run_as() const {
  Owned top = run();
  // For a dotted name run() yields the top-level package, so the module itself is then fetched
  // from sys.modules.
  if (!top || top_obj_ == module_obj_) return top;
  Owned module = steal(PyImport_GetModule(module_obj_));
  if (!module && !PyErr_Occurred())
    PyErr_Format(PyExc_ImportError, "cannot import name %R", module_obj_);
  return module;
}

ImportFrom::ImportFrom(const char* module, std::initializer_list<const char*> names, int level)
    : module_(module), count_(0), level_(level) {
  for (const char* n : names)
    if (count_ < kMaxNames) texts_[count_++] = n;
}

bool ImportFrom::create() {
  // fromlist_ is set last, so a create() that failed part-way is not taken for a finished one.
  if (fromlist_) return true;
  if (!(module_obj_ = PyUnicode_InternFromString(module_))) return false;
  Owned list = steal(PyList_New(count_));
  if (!list) return false;
  for (int i = 0; i < count_; ++i) {
    if (!(names_[i] = PyUnicode_InternFromString(texts_[i]))) return false;
    PyList_SET_ITEM(list.get(), i, Py_NewRef(names_[i]));
  }
  fromlist_ = list.release();
  return true;
}

bool ImportFrom::run(Owned* out) const {
  Owned module;
  // A relative name is not a sys.modules key, so only level 0 can take the shortcut.
  if (level_ == 0) {
    module = steal(PyImport_GetModule(module_obj_));
    if (!module && PyErr_Occurred()) return false;
    for (int i = 0; module && i < count_; ++i) {
      int has = PyObject_HasAttr(module, names_[i]);
      // One missing name drops the cached module, which ends the loop and leaves the work to the
      // import system: the name may be a submodule still to be loaded.
      if (!has) module = Owned();
    }
  }
  if (!module && !(module = import_level(module_obj_, fromlist_, level_))) return false;
  for (int i = 0; i < count_; ++i) {
    out[i] = steal(PyObject_GetAttr(module, names_[i]));
    if (out[i]) continue;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    // A submodule that is imported but not bound on its package.
    Owned package = steal(PyObject_GetAttrString(module, "__name__"));
    // Module "pkg" and name "sub" look up "pkg.sub". The module's own __name__ is used because
    // module_ may be relative.
    Owned full = package ? steal(PyUnicode_FromFormat("%U.%U", package.get(), names_[i])) : Owned();
    if (full) out[i] = steal(PyImport_GetModule(full));
    if (out[i]) continue;
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name %R", names_[i]);
    return false;
  }
  return true;
}

}  // namespace vk
