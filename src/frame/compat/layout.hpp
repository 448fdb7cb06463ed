// The interpreter's private layouts the frame reads, as each version has
// them: the current exception stack item, a dict's keys table, and where an
// instance keeps its __dict__. None of this is public API; each read says
// why it is safe, and the dict layout is checked on the running interpreter
// before it is used (frame/dict_view.cpp).
#pragma once

#include <cstdint>

#include "frame/compat/api.hpp"

namespace vk::compat {

// --- The exception being handled.

// The exception being handled in the current stack item (what an except
// block or a `with` statement's __exit__ sees), swapped for `exc` (stolen;
// null for none); returns the previous one (owned, may be null). The public
// PyErr_GetHandledException reads the topmost handled exception of any item,
// so putting its answer back would move an outer exception into a
// generator's own item; the item itself (cpython/pystate.h, the same on
// 3.11 to 3.15) keeps that exact.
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
// Whether the dict keeps its values apart from its keys (a split dict).
inline bool split(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_values; }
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
// The value of entry `index` of a dict with str-only keys (a split dict
// keeps its values apart from the keys).
inline PyObject* str_entry_value(PyObject* dict, const UnicodeEntry* entries, Py_ssize_t index) {
  if (split(dict)) return load_relaxed(&split_values(dict)[index]);
  return load_relaxed(&entries[index].value);
}

}  // namespace dict_layout

// --- Where an instance keeps its __dict__.

// The instance's own __dict__ when one is made (borrowed), found in place
// with no call and no reference taken; null when it has none made yet, or
// when it is not kept where this knows to look (the caller then takes
// instance_dict()). A dict at a fixed offset (tp_dictoffset > 0) sits there;
// a managed dict (the interpreter keeps the pointer before the object) three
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

// The instance's own __dict__ (a new reference), as an attribute read by
// name would use it: made when the instance has none yet (3.12 and later
// also turn inline values into a real dict), through the interpreter, which
// holds a reference before letting go (another thread may replace the dict
// meanwhile). Null without an exception when its type gives it none; null
// with one when making it failed. With the lock, a dict in place is taken
// from there.
inline Owned instance_dict(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  if constexpr (!kFreeThreaded)
    if (PyObject* dict = dict_in_place(obj)) return ref(dict);
#if VK_PY_AT_LEAST(3, 12)
  const bool has_dict = type->tp_dictoffset != 0 || (type->tp_flags & Py_TPFLAGS_MANAGED_DICT);
#else
  const bool has_dict = type->tp_dictoffset != 0;
#endif
  if (!has_dict) return {};
  return steal(PyObject_GenericGetDict(obj, nullptr));
}

}  // namespace vk::compat
