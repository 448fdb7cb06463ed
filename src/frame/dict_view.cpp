#include "frame/dict_view.hpp"

namespace vk::dict_view {

namespace {

using compat::dict_layout::Entry;
using compat::dict_layout::Keys;
using compat::dict_layout::UnicodeEntry;
namespace layout = compat::dict_layout;

// What a dict of two interned keys and one of an int key look like when the
// layout holds.
bool layout_holds() {
  Owned a = steal(PyUnicode_InternFromString("velkor.dict_view.a"));
  Owned b = steal(PyUnicode_InternFromString("velkor.dict_view.b"));
  Owned one = steal(PyLong_FromLong(1));
  Owned strs = steal(PyDict_New());
  Owned ints = steal(PyDict_New());
  if (!a || !b || !one || !strs || !ints || PyDict_SetItem(strs, a, one) < 0 ||
      PyDict_SetItem(strs, b, a) < 0 || PyDict_SetItem(ints, one, b) < 0)
    return false;
  const Keys* k = layout::keys(strs);
  if (k->kind != layout::kUnicode || k->nentries != 2 || k->log2_size < 3 || k->log2_size > 7 ||
      k->log2_index_bytes != k->log2_size || reinterpret_cast<PyDictObject*>(strs.get())->ma_values)
    return false;
  const auto* entries = reinterpret_cast<const UnicodeEntry*>(layout::entries(k));
  if (entries[0].key != a.get() || entries[0].value != one.get() || entries[1].key != b.get() ||
      entries[1].value != a.get())
    return false;
  const Keys* g = layout::keys(ints);
  const auto* general = reinterpret_cast<const Entry*>(layout::entries(g));
  return g->kind == layout::kGeneral && g->nentries == 1 && general[0].key == one.get() &&
         general[0].value == b.get() && general[0].hash == 1;
}

const UnicodeEntry* str_entries(PyObject* dict, Py_ssize_t* count) {
  const Keys* k = layout::keys(dict);
  if (k->kind == layout::kGeneral) return nullptr;
  *count = compat::load_relaxed(&k->nentries);
  return reinterpret_cast<const UnicodeEntry*>(layout::entries(k));
}

// The index of the first of `count` entries whose key is `name` itself, or -1.
template <class E>
Py_ssize_t index_among(const Keys* k, Py_ssize_t count, PyObject* name) {
  const auto* entries = reinterpret_cast<const E*>(layout::entries(k));
  for (Py_ssize_t i = 0; i < count; ++i)
    if (compat::load_relaxed(&entries[i].key) == name) return i;
  return -1;
}

// An exact str key of the dict (its hash known) equal to `name`.
bool same_text(PyObject* key, PyObject* name, Py_hash_t hash) {
  return compat::load_relaxed(&reinterpret_cast<PyASCIIObject*>(key)->hash) == hash &&
         same_str(key, name);
}

}  // namespace

namespace detail {

int verdict = 0;

// Two threads checking at once reach the same verdict.
bool check_layout() {
  PyObject* pending = compat::take_exception();
  const int known = layout_holds() ? 1 : -1;
  PyErr_Clear();
  compat::restore_exception(pending);
  compat::store_relaxed(&verdict, known);
  return known > 0;
}

}  // namespace detail

Py_ssize_t index_of(PyObject* dict, PyObject* name) {
  if (!usable()) return -1;
  const Keys* k = layout::keys(dict);
  const Py_ssize_t count = compat::load_relaxed(&k->nentries);
  if (count > kScanned) return -1;
  return k->kind == layout::kGeneral ? index_among<Entry>(k, count, name)
                                     : index_among<UnicodeEntry>(k, count, name);
}

int has_str_key(PyObject* dict, PyObject* name) {
  if (!usable()) return -1;
  const Py_hash_t hash = compat::load_relaxed(&reinterpret_cast<PyASCIIObject*>(name)->hash);
  Py_ssize_t count = 0;
  const UnicodeEntry* entries = str_entries(dict, &count);
  if (!entries || count > kScanned || hash == -1) return -1;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* key = compat::load_relaxed(&entries[i].key);
    if (!key || (key != name && !same_text(key, name, hash))) continue;
    // A split dict lists every key of its class; only those with a value
    // are this dict's.
    return layout::str_entry_value(dict, entries, i) != nullptr;
  }
  return 0;
}

}  // namespace vk::dict_view
