#include "frame/str_keys.hpp"

#include <utility>

#include "frame/dict_view.hpp"

namespace vk {

void StrKeySet::State::clear() {
  Slot* old_slots = std::exchange(slots, nullptr);
  PyObject* old_dict = std::exchange(dict, nullptr);
  if (old_slots) {
    for (size_t i = 0; i <= mask; ++i) Py_XDECREF(old_slots[i].key);
    PyMem_RawFree(old_slots);
  }
  Py_XDECREF(old_dict);
}

bool StrKeySet::fill(State& s, PyObject* dict) {
  s.clear();
  compat::CriticalSection locked(dict);
  if (!compat::watch_dict(dict)) return PyErr_Clear(), false;
  const compat::DictVersion version = compat::dict_version(dict);
  const Py_ssize_t count = PyDict_GET_SIZE(dict);
  size_t size = 8;
  while (size < 2 * static_cast<size_t>(count)) size *= 2;
  Slot* slots = static_cast<Slot*>(PyMem_RawCalloc(size, sizeof(Slot)));
  if (!slots) return false;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  bool all_str = true;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    const Py_hash_t hash = PyUnicode_CheckExact(key)
                               ? compat::load_relaxed(&reinterpret_cast<PyASCIIObject*>(key)->hash)
                               : -1;
    if (hash == -1) {
      all_str = false;
      break;
    }
    size_t i = static_cast<size_t>(hash) & (size - 1);
    while (slots[i].key) i = (i + 1) & (size - 1);
    slots[i] = {hash, Py_NewRef(key)};
  }
  if (!all_str) {
    for (size_t i = 0; i < size; ++i) Py_XDECREF(slots[i].key);
    PyMem_RawFree(slots);
    slots = nullptr;
  }
  s.dict = Py_NewRef(dict);
  s.version = version;
  s.slots = slots;
  s.mask = size - 1;
  return true;
}

int StrKeySet::contains(PyObject* dict, PyObject* value) {
  State* s = state_.get();
  if (!s || !PyUnicode_CheckExact(value)) return -1;
  if ((s->dict != dict || compat::dict_version(dict) != s->version) && !fill(*s, dict)) return -1;
  if (!s->slots) return -1;
  const Py_hash_t hash = PyObject_Hash(value);  // a str keeps it once computed
  if (hash == -1) return PyErr_Clear(), -1;
  for (size_t i = static_cast<size_t>(hash) & s->mask;; i = (i + 1) & s->mask) {
    const Slot& slot = s->slots[i];
    if (!slot.key) return 0;
    if (slot.key == value || (slot.hash == hash && dict_view::same_str(slot.key, value))) return 1;
  }
}

}  // namespace vk
