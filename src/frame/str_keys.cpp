/*
 * Answers `value in dict` from an open-addressed table of the dict's keys kept per thread.
 * contains() looks for the copy made of this dict, has fill() make one under the dict's lock if
 * there is none, and then probes it without that lock. Failures become -1 with the exception
 * cleared, so the caller can ask the dict instead.
 */
#include "frame/str_keys.hpp"

#include <cstring>

#include "frame/dict_view.hpp"

namespace vk {

StrKeySet::Copy* StrKeySet::fill(Memo<Copy>& m, PyObject* dict) {
  Fresh<Copy> fresh;
  {
    compat::CriticalSection locked(dict);
    if (!compat::watch_dict(dict)) return PyErr_Clear(), nullptr;
    fresh->count = compat::watch_count(dict);
    const Py_ssize_t count = PyDict_GET_SIZE(dict);
    // A power of two, so that size - 1 works as a mask, and at least twice the keys, so that a
    // probe always meets a free slot: 5 keys give 16 slots and mask 15.
    size_t size = 8;
    while (size < 2 * static_cast<size_t>(count)) size *= 2;
    Owned slots = steal(PyBytes_FromStringAndSize(nullptr, size * sizeof(Slot)));
    Owned keys = steal(PyTuple_New(count));
    if (!slots || !keys) return PyErr_Clear(), nullptr;
    Slot* table = reinterpret_cast<Slot*>(PyBytes_AS_STRING(slots.get()));
    std::memset(table, 0, size * sizeof(Slot));
    Py_ssize_t pos = 0, n = 0;
    PyObject *key, *value;
    bool all_str = true;
    while (all_str && n < count && PyDict_Next(dict, &pos, &key, &value)) {
      const Py_hash_t hash =
          PyUnicode_CheckExact(key)
              ? compat::load_relaxed(&reinterpret_cast<PyASCIIObject*>(key)->hash)
              : -1;
      all_str = hash != -1;
      if (!all_str) break;
      size_t i = static_cast<size_t>(hash) & (size - 1);
      while (table[i].key) i = (i + 1) & (size - 1);
      table[i] = {hash, key};
      PyTuple_SET_ITEM(keys.get(), n++, Py_NewRef(key));
    }
    fresh->dicts[0] = Py_NewRef(dict);
    // Otherwise the copy is kept with null values, so later calls return -1 at once instead of
    // scanning the keys again.
    if (all_str) fresh->values = {slots.release(), keys.release()};
    fresh->index = static_cast<Py_ssize_t>(size - 1);
  }
  return m.keep(fresh);
}

int StrKeySet::contains(PyObject* dict, PyObject* value) {
  Memo<Copy>* m = memo_.get();
  if (!m || !PyUnicode_CheckExact(value)) return -1;
  Copy* copy = m->find([dict](const Copy& c) { return c.dicts[0] == dict; });
  if (!copy && !(copy = fill(*m, dict))) return -1;
  if (!copy->values[0]) return -1;
  const Slot* slots = reinterpret_cast<const Slot*>(PyBytes_AS_STRING(copy->values[0]));
  const size_t mask = static_cast<size_t>(copy->index);
  const Py_hash_t hash = PyObject_Hash(value);  // a str keeps it once computed
  if (hash == -1) return PyErr_Clear(), -1;
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots[i];
    // Slots are never emptied after the fill, so the first free one proves the key absent.
    if (!slot.key) return 0;
    if (slot.key == value || (slot.hash == hash && dict_view::same_str(slot.key, value))) return 1;
  }
}

}  // namespace vk
