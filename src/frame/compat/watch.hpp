// Telling whether a dict changed: the watch count.
//
// A value read from watched dicts may be reused while watch_count() of those
// dicts is what it was when the value was read (frame/memo.hpp keeps it so).
//
// On 3.11 that is the dicts' own version tags: every change of any dict
// gives it the next value of one counter of the interpreter, so a change of
// either of two dicts makes the larger of their tags grow, and nothing else
// does. 3.12 deprecates the tag and 3.14 removes it: there one dict watcher,
// shared by every module of the package (an interpreter has only a few
// watcher slots), counts the changes of all the dicts the modules watch,
// and that count is every watched dict's: it is package-wide, so a change
// of any watched dict (a module's globals, builtins, an instance's dict, an
// enumeration's value map) makes every value kept from any of them be read
// again once. The watcher runs before the change is made, with the dict's
// own lock held on a free-threaded build: a value is read under that lock
// (or the interpreter lock), so a read never pairs a count with what the
// dict held before a change that count already includes. A dict being
// freed is not counted: whatever keeps a count of a dict holds that dict,
// so it is not freed under it.
#pragma once

#include <cstdint>

#include "frame/compat/api.hpp"

namespace vk::compat {

using WatchCount = uint64_t;

#if VK_PY_AT_LEAST(3, 12)

struct DictWatch {
  int id = -1;
  WatchCount changes = 1;
};

namespace detail {
inline DictWatch own_watch;            // used when this library publishes the watcher
inline DictWatch* watch = &own_watch;  // the package's shared one, once known
inline constexpr const char kCapsuleName[] = "velkor.dict_watch";

// Runs before the dict changes (or is freed).
inline int on_dict_event(PyDict_WatchEvent event, PyObject*, PyObject*, PyObject*) {
  if (event != PyDict_EVENT_DEALLOCATED) increment(&watch->changes);
  return 0;
}
}  // namespace detail

// The count of watched dicts `dicts` (all of them watched).
template <class... Dicts>
inline WatchCount watch_count(Dicts...) {
  return load_acquire(&detail::watch->changes);
}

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

// From now on changes of `dict` count; false with an exception set.
inline bool watch_dict(PyObject* dict) { return PyDict_Watch(detail::watch->id, dict) == 0; }

#else

inline WatchCount watch_count(PyObject* dict) {
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
inline WatchCount watch_count(PyObject* a, PyObject* b) {
  const WatchCount x = watch_count(a), y = watch_count(b);
  return x > y ? x : y;
}
inline void withdraw_dict_watch() {}
inline bool publish_dict_watch(PyObject*) { return true; }
inline bool take_dict_watch(PyObject*) { return true; }
inline bool watch_dict(PyObject*) { return true; }

#endif

}  // namespace vk::compat
