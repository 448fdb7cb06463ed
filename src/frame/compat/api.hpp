// The C API as it differs between the versions the package builds for
// (3.11 to 3.15, and their free-threaded builds), and the few private
// interpreter functions the frame calls, each with why it is safe there.
#pragma once

#include "frame/compat/threads.hpp"
#include "frame/ref.hpp"

// A build for a debug interpreter (CMake asks for one with
// VELKOR_REQUIRE_PY_DEBUG) must have read that interpreter's own pyconfig.h.
#if defined(VELKOR_REQUIRE_PY_DEBUG) && !defined(Py_DEBUG)
#error "built for a debug interpreter, but its pyconfig.h (Py_DEBUG) was not the one included"
#endif

namespace vk::compat {

#define VK_PY_AT_LEAST(major, minor) (PY_VERSION_HEX >= (((major) << 24) | ((minor) << 16)))

// --- The pending exception, taken and put back as one object.

// Takes the pending exception (normalised, its traceback attached); null
// when none is set.
inline PyObject* take_exception() {
#if VK_PY_AT_LEAST(3, 12)
  return PyErr_GetRaisedException();
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback && value) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
#endif
}

// Raises `exc` again (stolen); null restores "no exception".
inline void restore_exception(PyObject* exc) {
#if VK_PY_AT_LEAST(3, 12)
  PyErr_SetRaisedException(exc);
#else
  if (!exc) return PyErr_Restore(nullptr, nullptr, nullptr);
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc,
                PyException_GetTraceback(exc));
#endif
}

// --- Types.

// The attribute `name` of `type` along its MRO, without running a
// descriptor: a new reference, null when absent, never raising. Strong, since
// on a free-threaded build another thread may drop the type's own reference
// at any time. 3.13 exports the strong form (cpython/object.h); before, the
// borrowed _PyType_Lookup (exported since 3.0) is taken at once under the lock.
inline Owned type_lookup(PyTypeObject* type, PyObject* name) {
#if VK_PY_AT_LEAST(3, 13)
  return steal(_PyType_LookupRef(type, name));
#else
  return ref(_PyType_Lookup(type, name));
#endif
}

// The version tag `type` has now, without assigning one (0: none). Another
// thread may be changing the type meanwhile, which sets it to 0 first.
inline unsigned int type_tag(PyTypeObject* type) { return load_acquire(&type->tp_version_tag); }

// The version tag of `type`, assigning one when it has none; 0 when it
// cannot have one (tags can run out). A type gets a new tag, never a reused
// one, whenever an attribute of it or of a base changes, so a read resolved
// while the tag was t may be reused while it is still t (the type held, so
// that no other type can take its address). 3.12 and later assign through
// the unstable API, and 3.13 no longer sets Py_TPFLAGS_VALID_VERSION_TAG
// (a non-zero tag is valid there); on 3.11 a look-up through the method
// cache assigns it, and the flag tells.
inline unsigned int type_version(PyTypeObject* type) {
#if VK_PY_AT_LEAST(3, 12)
  return PyUnstable_Type_AssignVersionTag(type) ? type_tag(type) : 0;
#else
  if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) {
    // A look-up through the method cache assigns the tag when it can. (A
    // plain static, set under the interpreter lock: a guarded one would need
    // the C++ runtime library.)
    static PyObject* any_name = nullptr;
    if (!any_name) any_name = PyUnicode_InternFromString("__class__");
    if (any_name)
      (void)type_lookup(type, any_name);
    else
      PyErr_Clear();
  }
  return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#endif
}

// The type's own attribute dict (a new reference). 3.12 and later keep
// that of a static builtin type (object, str, ...) outside tp_dict.
inline Owned type_dict(PyTypeObject* type) {
#if VK_PY_AT_LEAST(3, 12)
  return steal(PyType_GetDict(type));
#else
  return ref(type->tp_dict);
#endif
}

// --- Containers another thread may change: strong references.

// dict[key] without running a __getitem__: 1 with *value a new reference,
// 0 when the key is missing, -1 with an exception. 3.13 reports the three
// apart itself; earlier versions are asked for a pending exception.
inline int dict_get(PyObject* dict, PyObject* key, PyObject** value) {
#if VK_PY_AT_LEAST(3, 13)
  return PyDict_GetItemRef(dict, key, value);
#else
  *value = Py_XNewRef(PyDict_GetItemWithError(dict, key));
  return *value ? 1 : PyErr_Occurred() ? -1 : 0;
#endif
}

// dict.setdefault(key, value) as one step: what dict holds under key
// afterwards (a new reference), or empty with an exception set.
inline Owned dict_setdefault(PyObject* dict, PyObject* key, PyObject* value) {
#if VK_PY_AT_LEAST(3, 13)
  PyObject* result = nullptr;
  return PyDict_SetDefaultRef(dict, key, value, &result) < 0 ? Owned() : steal(result);
#else
  return ref(PyDict_SetDefault(dict, key, value));
#endif
}

// list[index] (a new reference) while the list is that long, else empty
// without an exception: a loop over a list that another thread shortens
// meanwhile ends, as a for loop over it does.
inline Owned list_item(PyObject* list, Py_ssize_t index) {
  if (index >= PyList_GET_SIZE(list)) return {};
#if VK_PY_AT_LEAST(3, 13)
  Owned item = steal(PyList_GetItemRef(list, index));
  if (!item) PyErr_Clear();  // shortened since the size was read: IndexError
  return item;
#else
  return ref(PyList_GET_ITEM(list, index));
#endif
}

// --- Function attributes.

// 3.14 gives functions __annotate__ (PEP 649, PEP 749): the function that
// makes __annotations__ in a format of annotationlib.Format. functools.wraps
// copies it instead of __annotations__, and annotationlib, typing and
// inspect read it, so the native functions have it there too.
inline constexpr bool kFunctionsHaveAnnotate = VK_PY_AT_LEAST(3, 14);
// What a function's __annotations__ raises when its __annotate__ returned
// something else than a dict (the type's name fills it), as the
// interpreter's own functions word it.
#if VK_PY_AT_LEAST(3, 15)
inline constexpr const char kAnnotateNotDict[] = "__annotate__() must return a dict, not %.100s";
#else
inline constexpr const char kAnnotateNotDict[] = "__annotate__ returned non-dict of type '%.100s'";
#endif

// --- Interpreter shutdown.

// Whether the main interpreter has begun shutting down (set after the atexit
// callbacks, before the modules are torn down). 3.13 makes it public.
inline bool finalizing() {
#if VK_PY_AT_LEAST(3, 13)
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// --- Module definition slots beyond create and exec.

// 3.12 and later ask whether a module may load in a sub-interpreter. It may
// when that interpreter shares the main interpreter's lock: then the create
// step runs and refuses every interpreter but the first with its own
// message. One with a lock of its own is refused by the interpreter, since
// the module state is process-wide. 3.13 asks whether a module needs the
// lock; a free-threaded build would turn the lock on for the whole process
// when loading one that does not say. Ours do not need it: their shared
// state is made for threads that run at once (frame/README.md).
#if VK_PY_AT_LEAST(3, 13)
#define VK_EXTRA_MODULE_SLOTS                                             \
  {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED}, \
      {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#elif VK_PY_AT_LEAST(3, 12)
#define VK_EXTRA_MODULE_SLOTS \
  {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
#else
#define VK_EXTRA_MODULE_SLOTS
#endif

}  // namespace vk::compat
