// Module creation and execution: one interpreter, one module object per
// library, the body run once in source order.
#include "frame/module.hpp"

#include <cstdio>

#include "frame/compat.hpp"
#include "frame/function.hpp"
#include "frame/shared_types.hpp"
#include "frame/state.hpp"

#ifndef VELKOR_COMPILED_FOR_MINOR
#define VELKOR_COMPILED_FOR_MINOR PY_MINOR_VERSION
#endif

namespace vk {

using detail::state;

namespace {

// Copies one attribute of the module spec (importlib.machinery.ModuleSpec)
// into the module dict; a missing one is skipped.
bool copy_spec_attr(PyObject* spec, const char* from, PyObject* dict, const char* to,
                    bool skip_none) {
  Owned value = steal(PyObject_GetAttrString(spec, from));
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  }
  // A module that is not a package has None as its search locations; storing that as __path__
  // would make it look like a package.
  if (skip_none && value.get() == Py_None) return true;
  return PyDict_SetItemString(dict, to, value) == 0;
}

PyObject* create(PyObject* spec, PyModuleDef*) {
  const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return nullptr;
  // -1 means that no interpreter has loaded the library yet. The first one to do so is recorded,
  // because the state in globals can serve only one.
  if (state.interpreter == -1) {
    state.interpreter = id;
  } else if (state.interpreter != id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  // Once a module has been executed, a further load gets the same object, and exec() then returns
  // 0 without running the body again.
  if (state.module) return Py_NewRef(state.module);
  Owned name = steal(PyObject_GetAttrString(spec, "name"));
  Owned module = name ? steal(PyModule_NewObject(name)) : Owned();
  if (!module) return nullptr;
  PyObject* dict = PyModule_GetDict(module);
  if (!copy_spec_attr(spec, "loader", dict, "__loader__", false) ||
      !copy_spec_attr(spec, "origin", dict, "__file__", false) ||
      !copy_spec_attr(spec, "parent", dict, "__package__", false) ||
      !copy_spec_attr(spec, "submodule_search_locations", dict, "__path__", true))
    return nullptr;
  return module.release();
}

bool warn_on_version_mismatch() {
  // The major version is in the top byte and the minor in the next: 0x030C01F0 gives 3 and 12.
  const int major = static_cast<int>((Py_Version >> 24) & 0xff);
  const int minor = static_cast<int>((Py_Version >> 16) & 0xff);
  if (major == PY_MAJOR_VERSION && minor == VELKOR_COMPILED_FOR_MINOR) return true;
  char message[200];
  std::snprintf(message, sizeof message,
                "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                PY_MAJOR_VERSION, VELKOR_COMPILED_FOR_MINOR, state.def->import_path,
                "does not match", major, minor);
  // This is nonzero when the warning filters turn the warning into an exception; the import then
  // fails with it.
  return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) == 0;
}

// What a failed execution has to undo or report.
struct Progress {
  bool constants_made = false;  // the failure gets the init traceback entry
  bool inserted = false;        // this execution put the module into sys.modules
};

// The order matters: the dicts are set before the constants are created, and the module is in
// sys.modules before the body runs, so that a circular import finds the half-run module instead of
// starting another.
bool run(PyObject* module, Progress* progress) {
  // Borrowed from the module, which exec() keeps alive through state.module; exec() resets
  // state.dict when it drops that reference.
  state.dict = detail::globals_dict = PyModule_GetDict(module);
  PyObject* builtins = PyImport_AddModule("builtins");
  if (!builtins) return false;
  Py_XSETREF(state.builtins, Py_NewRef(builtins));
  detail::builtins_dict = PyModule_GetDict(builtins);
  if (PyObject_SetAttrString(module, "__builtins__", builtins) < 0) return false;
  if (!warn_on_version_mismatch()) return false;
  if (!state.import_path &&
      !(state.import_path = PyUnicode_InternFromString(state.def->import_path)))
    return false;
  // load_shared_types() also takes over the package's dict watcher, so it comes before the
  // watch_dict() calls.
  if (!load_shared_types() || !compat::watch_dict(state.dict) ||
      !compat::watch_dict(detail::builtins_dict) || !Constant::create_all())
    return false;
  progress->constants_made = true;
  PyObject* modules = PyImport_GetModuleDict();
  // An entry that is already there is left alone, and `inserted` stays false, so a failure does
  // not remove what someone else put in.
  PyObject* present = PyDict_GetItemWithError(modules, state.import_path);
  if (!present) {
    if (PyErr_Occurred() || PyDict_SetItem(modules, state.import_path, module) < 0) return false;
    progress->inserted = true;
  }
  // A builtin that does not exist fails the import here, with a NameError, before any statement of
  // the body has run.
  if (!Builtin::capture_all(builtins)) return false;
  Owned test = steal(PyDict_New());
  if (!test) return false;
  // Module::doctest() fills this dict while the body runs; afterwards it is moved out of the state
  // and stored as __test__.
  Py_XSETREF(state.test, test.release());
  Module body;
  if (!state.def->body(body)) return false;
  Owned finished = steal(std::exchange(state.test, nullptr));
  return PyDict_SetItemString(state.dict, "__test__", finished) == 0;
}

// Removes the half-initialised module from sys.modules (keeping the pending
// exception), so that the next import runs the body again.
void forget_in_sys_modules(PyObject* module) {
  // Taken first, because the dict calls below must not run with an exception pending and
  // PyErr_Clear() would discard it.
  PyObject* exc = compat::take_exception();
  PyObject* modules = PyImport_GetModuleDict();
  // Code run by the body may have replaced the entry, so it is deleted only if it is still this
  // module.
  if (PyDict_GetItemWithError(modules, state.import_path) == module)
    PyDict_DelItem(modules, state.import_path);
  PyErr_Clear();  // a failure here must not hide the one being reported
  compat::restore_exception(exc);
}

int exec(PyObject* module) {
  if (state.module) {
    if (state.module == module) return 0;
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.",
                 state.def->short_name);
    return -1;
  }
  // The body ran to its end and shutdown freed that module (see clear). A
  // late load (the import statement fails by then, the extension loader may
  // still be called) must not run it again: this library's functions that
  // are still alive read their globals through state.dict.
  if (state.dict) {
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' was freed at interpreter shutdown. Re-initialisation is not "
                 "supported.",
                 state.def->short_name);
    return -1;
  }
  state.module = Py_NewRef(module);
  Progress progress;
  if (run(module, &progress)) return 0;
  if (progress.constants_made) {
    char name[256];
    std::snprintf(name, sizeof name, "init %s", state.def->import_path);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, name);
    add_traceback(name, state.def->file, take_failed_line(state.def->line));
  }
  if (progress.inserted) forget_in_sys_modules(module);
  Py_CLEAR(state.test);
  Py_CLEAR(state.module);
  state.dict = nullptr;
  return -1;
}

// state.module keeps the module for the whole process, so that importing it
// again after it left sys.modules gives the same module. At shutdown it must
// not: the interpreter empties sys.modules and lets the collector free the
// modules nothing else holds, then clears those still alive entry by entry,
// far more slowly, and a module kept alive here would keep everything its
// globals reach (pydantic, typing, ...) from that collection. So once
// shutdown has begun the reference counts as the module's own, and the
// collector frees the module as it would a Python one (clear drops the
// reference). Functions still alive hold their globals dict themselves.
int traverse(PyObject* module, visitproc visit, void* arg) {
  if (module == state.module && compat::finalizing()) Py_VISIT(state.module);
  return 0;
}

int clear(PyObject* module) {
  if (module == state.module && compat::finalizing()) Py_CLEAR(state.module);
  return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    VK_EXTRA_MODULE_SLOTS{0, nullptr},
};

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, nullptr, nullptr, 0, no_methods, slots, traverse, clear, nullptr,
};

}  // namespace

PyObject* module_init(const ModuleDef& def) {
  state.def = &def;
  detail::library_file = def.file;
  definition.m_name = def.short_name;
  return PyModuleDef_Init(&definition);
}

PyObject* Module::dict() { return state.dict; }
PyObject* Module::import_path() { return state.import_path; }

// An empty value means that the call producing it failed with its exception set, so callers can
// pass a result straight in. The dict takes its own reference and `value` drops the one it holds.
bool Module::set(const char* name, Owned value) {
  return value && PyDict_SetItemString(state.dict, name, value) == 0;
}

bool Module::bind(const Import& stmt) { return set(stmt.bound_name(), stmt.run()); }

bool Module::bind(const Import& stmt, const char* alias) { return set(alias, stmt.run_as()); }

// All names are fetched before the first is bound, so a failed import leaves the module dict
// unchanged.
bool Module::bind(const ImportFrom& stmt) {
  Owned values[ImportFrom::kMaxNames];
  if (!stmt.run(values)) return false;
  for (int i = 0; i < stmt.size(); ++i)
    if (PyDict_SetItem(state.dict, stmt.name(i), values[i]) < 0) return false;
  return true;
}

bool Module::def(const Def& def) {
  return set(def.name(), make_function(def, nullptr, Lifetime::process));
}

bool Module::def(const ClassDef& def, Owned bases) {
  return bases && set(def.name, make_class(def, bases, Lifetime::process));
}

bool Module::doctest(const Def& def, int source_line) {
  Owned key = steal(PyUnicode_FromFormat("%s (line %d)", def.qualname(), source_line));
  Owned doc = def.doc() ? steal(PyUnicode_FromString(def.doc())) : ref(Py_None);
  return key && doc && PyDict_SetItem(state.test, key, doc) == 0;
}

}  // namespace vk
