// Everything that differs between the CPython versions the package builds
// for (3.11, 3.12, 3.13, and 3.13's free-threaded build), and the few private
// interpreter functions the frame and the modules use, each with why it is
// safe there. No other file of the package tests the interpreter's version
// or build.
#pragma once

#include <cstdint>

#include "frame/ref.hpp"

namespace vk::compat {

#define VK_PY_AT_LEAST(major, minor) (PY_VERSION_HEX >= (((major) << 24) | ((minor) << 16)))

// --- Running without the interpreter lock.
//
// On a free-threaded build (Py_GIL_DISABLED) other threads run at the same
// time as ours: shared state is read and written atomically, and what the
// interpreter guards with an object's own lock (a critical section) is
// guarded the same way here. With the lock, critical sections are plain
// blocks and the atomics are ordinary loads and stores.

#ifdef Py_GIL_DISABLED
#define VK_FREE_THREADED 1
inline constexpr bool kFreeThreaded = true;
#else
#define VK_FREE_THREADED 0
inline constexpr bool kFreeThreaded = false;
#endif

// VK_BEGIN_CRITICAL_SECTION(obj) ... VK_END_CRITICAL_SECTION(): the block runs
// holding obj's own lock, as the interpreter's own code touching obj does.
#if VK_FREE_THREADED
#define VK_BEGIN_CRITICAL_SECTION(obj) Py_BEGIN_CRITICAL_SECTION(obj)
#define VK_END_CRITICAL_SECTION() Py_END_CRITICAL_SECTION()
#else
#define VK_BEGIN_CRITICAL_SECTION(obj) \
  {                                    \
    (void)(obj);
#define VK_END_CRITICAL_SECTION() }
#endif

// The same as objects: held for the guard's scope (ended in reverse order,
// as the interpreter's own critical sections must be). One object, or two
// taken together (the second may be null). With the lock they do nothing.
class CriticalSection {
 public:
  explicit CriticalSection(PyObject* obj) {
#if VK_FREE_THREADED
    PyCriticalSection_Begin(&section_, obj);
#else
    (void)obj;
#endif
  }
  ~CriticalSection() {
#if VK_FREE_THREADED
    PyCriticalSection_End(&section_);
#endif
  }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

 private:
#if VK_FREE_THREADED
  PyCriticalSection section_;
#endif
};

class CriticalSection2 {
 public:
  CriticalSection2(PyObject* a, PyObject* b) {
#if VK_FREE_THREADED
    PyCriticalSection2_Begin(&section_, a, b);
#else
    (void)a, (void)b;
#endif
  }
  ~CriticalSection2() {
#if VK_FREE_THREADED
    PyCriticalSection2_End(&section_);
#endif
  }
  CriticalSection2(const CriticalSection2&) = delete;
  CriticalSection2& operator=(const CriticalSection2&) = delete;

 private:
#if VK_FREE_THREADED
  PyCriticalSection2 section_;
#endif
};

// Whether references to `obj` are counted in its owner thread's own word:
// true for an object this thread made (a request's records), false for one
// made by another thread (shared builders, classes, enum members), where each
// reference taken or dropped is an atomic add on a word the threads share.
// With the lock every count is plain: true.
inline bool owned_by_this_thread(PyObject* obj) {
#if VK_FREE_THREADED
  return _Py_IsOwnedByCurrentThread(obj);
#else
  (void)obj;
  return true;
#endif
}

// A word another thread may write meanwhile.
template <class T>
inline T load_relaxed(const T* p) {
  if constexpr (kFreeThreaded) return __atomic_load_n(p, __ATOMIC_RELAXED);
  return *p;
}
template <class T>
inline T load_acquire(const T* p) {
  if constexpr (kFreeThreaded) return __atomic_load_n(p, __ATOMIC_ACQUIRE);
  return *p;
}

// Makes `obj` (new, not yet seen by another thread) immortal on a
// free-threaded build, where each reference taken by another thread than its
// creator is an atomic add on one shared word: two threads calling the same
// function would fight over that cache line on every call. The interpreter
// does the same, once a second thread starts, for the functions, classes
// and modules of Python code (gh-117783 in 3.13), by writing the fields the
// public object header defines for an immortal object (as
// _Py_SetImmortalUntracked does). Only for objects that live as long as the
// process anyway; true when it did, and then the object needs no collector.
// With the lock reference counts are plain increments: nothing to do.
inline bool keep_for_good(PyObject* obj) {
#if VK_FREE_THREADED
  obj->ob_tid = 0;
  obj->ob_ref_local = _Py_IMMORTAL_REFCNT_LOCAL;
  obj->ob_ref_shared = 0;
  return true;
#else
  (void)obj;
  return false;
#endif
}

// Publishes `made` in `*slot` unless another thread published first; either
// way returns what `*slot` holds now (borrowed: a published value is never
// replaced nor released). For values made once and kept for good.
inline PyObject* publish_once(PyObject** slot, Owned made) {
  if (!made) return nullptr;
  PyObject* expected = nullptr;
  if constexpr (kFreeThreaded) {
    if (__atomic_compare_exchange_n(slot, &expected, made.get(), false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
      return made.release();
    return expected;  // the other thread's; ours is dropped
  }
  if (*slot) return *slot;  // made meanwhile by code that making it ran
  return *slot = made.release();
}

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

// The exception being handled in the current stack item (what an except
// block or a `with` statement's __exit__ sees), swapped for `exc` (stolen;
// null for none); returns the previous one (owned, may be null). The public
// PyErr_GetHandledException reads the topmost handled exception of any item,
// so putting its answer back would move an outer exception into a
// generator's own item; the item itself (cpython/pystate.h, the same on
// 3.11 to 3.13) keeps that exact.
inline PyObject* swap_handled_exception(PyObject* exc) {
  _PyErr_StackItem* item = PyThreadState_Get()->exc_info;
  PyObject* previous = item->exc_value;
  item->exc_value = exc;
  if (previous == Py_None) {
    Py_DECREF(previous);
    previous = nullptr;
  }
  return previous;
}

// --- Private look-ups.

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

// The instance's own __dict__ (a new reference, created if the object has
// none yet), or null without an exception when its type gives it none.
// Public on every version; on 3.12 and later it also turns inline values
// into a real dict, which is what an attribute read by name would use next.
inline Owned instance_dict(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
#if VK_PY_AT_LEAST(3, 12)
  const bool has_dict = type->tp_dictoffset != 0 || (type->tp_flags & Py_TPFLAGS_MANAGED_DICT);
#else
  const bool has_dict = type->tp_dictoffset != 0;
#endif
  if (!has_dict) return {};
  return steal(PyObject_GenericGetDict(obj, nullptr));
}

// The instance's own __dict__ as it is now (a new reference), or null,
// without an exception, when it has none. With the lock it is read in place
// (the dict may not be made yet: then there is none); a dict at a fixed
// offset is found directly, otherwise the interpreter finds it (3.11 and
// later turn inline values into a real dict there, as instance_dict does).
// Without the lock another thread may replace the dict while the slot is
// read, so it is taken through the interpreter (made if need be), which
// holds a reference before letting go; a failure to make it is left for the
// ordinary read to meet again.
inline Owned own_dict(PyObject* obj) {
#if VK_FREE_THREADED
  Owned dict = instance_dict(obj);
  if (!dict) PyErr_Clear();
  return dict;
#else
  PyTypeObject* type = Py_TYPE(obj);
  PyObject** slot;
  if (type->tp_dictoffset > 0)
    slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + type->tp_dictoffset);
#if VK_PY_AT_LEAST(3, 12)
  else if (type->tp_dictoffset == 0 && !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT))
    return {};
#else
  else if (type->tp_dictoffset == 0)
    return {};
#endif
  else
    slot = _PyObject_GetDictPtr(obj);
  return ref(slot ? *slot : nullptr);
#endif
}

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
inline int dict_get(PyObject* dict, PyObject* key, Owned* value) {
  PyObject* found = nullptr;
  const int got = dict_get(dict, key, &found);
  *value = steal(found);
  return got;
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

// --- A dict's entries, read in place.
//
// The interpreter's attribute reads keep, per read site, the index of the
// entry they last found in an instance's dict, and check next time that the
// entry there still holds the very same key: a few loads instead of a
// hash-table probe. The frame's instance caches do the same (frame/
// dict_view.hpp), which needs the layout of a dict's keys table: internal to
// the interpreter, and the same on 3.11 to 3.15 (the free-threaded builds'
// keys lock sits in what is padding elsewhere). dict_view checks it on the
// running interpreter before the first such read, and reads through the dict
// API wherever it does not hold. The reads run no code; without the lock the
// caller holds the dict's own lock meanwhile.
namespace dict_layout {

struct Keys {  // PyDictKeysObject, up to its index table
  Py_ssize_t refcnt;
  uint8_t log2_size;
  uint8_t log2_index_bytes;
  uint8_t kind;  // kGeneral, kUnicode (every key an exact str) or kSplit
  uint8_t lock;  // the free-threaded builds' dk_mutex; padding elsewhere
  uint32_t version;
  Py_ssize_t usable;
  Py_ssize_t nentries;  // entries used, deleted ones included (their key is null)
};
struct Entry {  // PyDictKeyEntry, of general keys
  Py_hash_t hash;
  PyObject* key;
  PyObject* value;
};
struct UnicodeEntry {  // PyDictUnicodeEntry, of unicode and split keys
  PyObject* key;
  PyObject* value;  // null in split keys: the values are the dict's own
};
inline constexpr uint8_t kGeneral = 0;
inline constexpr uint8_t kUnicode = 1;
inline constexpr uint8_t kSplit = 2;

inline const Keys* keys(PyObject* dict) {
  return reinterpret_cast<const Keys*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
}
// The entries, after the index table (1 << log2_index_bytes bytes).
inline const char* entries(const Keys* k) {
  return reinterpret_cast<const char*>(k + 1) + (size_t{1} << k->log2_index_bytes);
}
// The values array of a split dict: 3.13 puts four bytes of bookkeeping
// (capacity, size, embedded, valid) before it, padded to a pointer.
inline PyObject* const* split_values(PyObject* dict) {
  const char* values =
      reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(dict)->ma_values);
#if VK_PY_AT_LEAST(3, 13)
  return reinterpret_cast<PyObject* const*>(values + sizeof(PyObject*));
#else
  return reinterpret_cast<PyObject* const*>(values);
#endif
}

}  // namespace dict_layout

// The instance's own __dict__ when one is made (borrowed), found in place
// with no call and no reference taken; null when it has none made yet, or
// when it is not kept where this knows to look (the caller then takes
// own_dict()). A dict at a fixed offset (tp_dictoffset > 0) sits there; a
// managed dict (the interpreter keeps the pointer before the object) three
// words before the object with the lock (3.12 tags it when it holds the
// values instead), one without it. Without the lock another thread may
// replace the dict meanwhile: the pointer is only compared with a dict the
// caller holds, never followed.
inline PyObject* dict_in_place(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  if (type->tp_dictoffset > 0)
    return load_relaxed(
        reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + type->tp_dictoffset));
  if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT)) {
    if (type->tp_dictoffset == 0) return nullptr;
    // Counted from the end of a variable-size instance (a str subclass's,
    // say): the interpreter computes where (exported since 3.0; no call
    // into Python, nothing made).
    PyObject** slot = _PyObject_GetDictPtr(obj);
    return slot ? load_relaxed(slot) : nullptr;
  }
  constexpr Py_ssize_t offset = (kFreeThreaded ? -1 : -3) * Py_ssize_t{sizeof(PyObject*)};
  PyObject* const* slot = reinterpret_cast<PyObject* const*>(reinterpret_cast<char*>(obj) + offset);
#if VK_PY_AT_LEAST(3, 13) || !VK_PY_AT_LEAST(3, 12)
  return load_relaxed(slot);
#else
  // 3.12's PyDictOrValues: a values pointer is tagged with its low bit.
  PyObject* word = *slot;
  return (reinterpret_cast<uintptr_t>(word) & 1) ? nullptr : word;
#endif
}

// An instance's own __dict__, for reading in place (frame/dict_view.hpp)
// while this lives: with the lock, borrowed where it sits (made first when
// the instance has none yet; nothing runs while it is read); without it,
// held and locked, since another thread may change or replace it meanwhile
// (the holder must run no code then); an instance another thread made is
// not read this way there (dict() is null). dict() is null when the instance
// has no exact dict.
class InstanceDict {
 public:
  explicit InstanceDict(PyObject* obj) {
#if VK_FREE_THREADED
    // Another thread's object is not read in place (its dict's lock and
    // count are shared): the caller keeps its answers per thread instead.
    if (!owned_by_this_thread(obj)) return;
    dict_ = own_dict(obj).release();
    if (dict_ && PyDict_CheckExact(dict_)) {
      PyCriticalSection_Begin(&section_, dict_);
      locked_ = true;
    }
#else
    dict_ = dict_in_place(obj);
    if (!dict_) dict_ = own_dict(obj).get();  // made now: the instance keeps it
#endif
  }
  ~InstanceDict() {
#if VK_FREE_THREADED
    if (locked_) PyCriticalSection_End(&section_);
    Py_XDECREF(dict_);
#endif
  }
  InstanceDict(const InstanceDict&) = delete;
  InstanceDict& operator=(const InstanceDict&) = delete;
  // The dict when it is an exact dict; null when there is none or it is not.
  PyObject* dict() const { return dict_ && PyDict_CheckExact(dict_) ? dict_ : nullptr; }
  // Whether the instance has a dict that is not an exact dict.
  bool other() const { return dict_ && !PyDict_CheckExact(dict_); }

 private:
  PyObject* dict_ = nullptr;
#if VK_FREE_THREADED
  PyCriticalSection section_;
  bool locked_ = false;
#endif
};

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

// --- Telling whether a dict changed.
//
// A value read from a dict may be reused while dict_version() of that dict
// is unchanged. On 3.11 that is the dict's own version tag (every change
// gives it a new, never reused tag). 3.12 deprecates the tag and 3.14
// removes it: there one dict watcher, shared by every module of the package
// (an interpreter has only a few watcher slots), counts the changes of all
// the dicts the modules watch (the dicts they read globals from, and those
// behind their per-thread caches); a change of any of them makes every
// cached read look again once. The watcher runs before the change is made,
// with the dict's own lock held on a free-threaded build: a cache is filled
// under that lock (or the interpreter lock), so a fill never pairs a count
// with what the dict held before a change that count already includes. A
// dict being freed is not counted: whatever keeps a version of a dict holds
// that dict (or the module whose namespace it is), so it is not freed under it.

using DictVersion = uint64_t;

#if VK_PY_AT_LEAST(3, 12)

struct DictWatch {
  int id = -1;
  DictVersion changes = 1;
};

namespace detail {
inline DictWatch own_watch;            // used when this library publishes the watcher
inline DictWatch* watch = &own_watch;  // the package's shared one, once known
inline constexpr const char kCapsuleName[] = "velkor.dict_watch";

// Runs before the dict changes (or is freed).
inline int on_dict_event(PyDict_WatchEvent event, PyObject*, PyObject*, PyObject*) {
  if (event == PyDict_EVENT_DEALLOCATED) return 0;
  if constexpr (kFreeThreaded)
    __atomic_fetch_add(&watch->changes, 1, __ATOMIC_RELEASE);
  else
    ++watch->changes;
  return 0;
}
}  // namespace detail

inline DictVersion dict_version(PyObject*) { return load_acquire(&detail::watch->changes); }

// Registers the package's watcher (once: a failed import that is tried
// again reuses it) and publishes it as `holder.dict_watch`.
inline bool publish_dict_watch(PyObject* holder) {
  if (detail::own_watch.id < 0 &&
      (detail::own_watch.id = PyDict_AddWatcher(detail::on_dict_event)) < 0)
    return false;
  Owned capsule = steal(PyCapsule_New(&detail::own_watch, detail::kCapsuleName, nullptr));
  return capsule && PyModule_AddObjectRef(holder, "dict_watch", capsule) == 0;
}

// Gives back the watcher this library registered, when another module's
// holder won (its watcher is the one every module uses).
inline void withdraw_dict_watch() {
  if (detail::own_watch.id < 0) return;
  if (PyDict_ClearWatcher(detail::own_watch.id) < 0) PyErr_Clear();
  detail::own_watch.id = -1;
}

// Takes the watcher another module of the package published.
inline bool take_dict_watch(PyObject* holder) {
  Owned capsule = steal(PyObject_GetAttrString(holder, "dict_watch"));
  void* watch = capsule ? PyCapsule_GetPointer(capsule, detail::kCapsuleName) : nullptr;
  if (!watch) return false;
  detail::watch = static_cast<DictWatch*>(watch);
  return true;
}

// From now on changes of `dict` count.
inline bool watch_dict(PyObject* dict) { return PyDict_Watch(detail::watch->id, dict) == 0; }

#else

inline DictVersion dict_version(PyObject* dict) {
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
inline void withdraw_dict_watch() {}
inline bool publish_dict_watch(PyObject*) { return true; }
inline bool take_dict_watch(PyObject*) { return true; }
inline bool watch_dict(PyObject*) { return true; }

#endif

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
