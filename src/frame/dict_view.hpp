// Reads of a dict's entries in place, by index, the way the interpreter's
// specialised attribute reads use the index they found last time (see
// compat/layout.hpp, "A dict's entries, read in place"). None runs code or
// takes a reference: the caller keeps the dict from changing meanwhile (with
// the interpreter lock by running nothing else, without it by holding the
// dict's own lock: vk::OwnDict).
#pragma once

#include "frame/compat.hpp"

namespace vk::dict_view {

namespace detail {
// 0 not checked yet, 1 the layout holds, -1 it does not.
extern int verdict;
bool check_layout();
}  // namespace detail

// Whether the layout these reads assume holds on the running interpreter
// (checked once, on dicts made for the purpose); when it does not, every
// function below answers "not known" and the caller uses the dict API.
inline bool usable() {
  const int known = compat::load_relaxed(&detail::verdict);
  return known > 0 || (known == 0 && detail::check_layout());
}

// The value of entry `index` of `dict` when that entry's key is `name`
// itself; null otherwise (no such entry, another key, a deleted entry).
inline PyObject* value_at(PyObject* dict, Py_ssize_t index, PyObject* name) {
  namespace layout = compat::dict_layout;
  if (index < 0 || !usable()) return nullptr;
  const layout::Keys* k = layout::keys(dict);
  if (index >= compat::load_relaxed(&k->nentries)) return nullptr;
  if (k->kind == layout::kGeneral) {
    const layout::Entry& e = reinterpret_cast<const layout::Entry*>(layout::entries(k))[index];
    return compat::load_relaxed(&e.key) == name ? compat::load_relaxed(&e.value) : nullptr;
  }
  const auto* entries = reinterpret_cast<const layout::UnicodeEntry*>(layout::entries(k));
  return compat::load_relaxed(&entries[index].key) == name
             ? layout::str_entry_value(dict, entries, index)
             : nullptr;
}

// Whether two exact str hold the same text (str's own ==).
inline bool same_str(PyObject* a, PyObject* b) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
  return length == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
         __builtin_memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), length * PyUnicode_KIND(a)) == 0;
}

// The index of the entry whose key is `name` itself, or -1 (none, or more
// than kScanned entries, or the layout unknown).
inline constexpr Py_ssize_t kScanned = 32;
Py_ssize_t index_of(PyObject* dict, PyObject* name);

// Whether `dict` has a key equal to `name`, an exact str whose hash is
// known: 1 or 0 as `name in dict` would say, or -1 when it cannot be told in
// place (keys that are not all exact str, more than kScanned entries, the
// layout unknown).
int has_str_key(PyObject* dict, PyObject* name);

}  // namespace vk::dict_view

namespace vk {

// An instance's own __dict__, opened for reads in place (dict_view) for the
// guard's scope: a record a request reads several fields of is opened once.
// The dict is held; without the interpreter lock it is also locked (its
// lock is uncontended: only an object this thread made is opened so; one
// another thread made is read through its dict's look-up and its values
// kept per thread instead, and dict() is null for it). Code may run while
// it is open (a hook, an overriding method): each read is made when asked
// for, in the dict the instance has then (dict_of()), and runs nothing.
class OwnDict {
 public:
  explicit OwnDict(PyObject* obj) {
    if (!compat::owned_by_this_thread(obj)) return;
    dict_ = compat::instance_dict(obj);
    if (!dict_) {
      PyErr_Clear();  // the ordinary read meets it again
      return;
    }
    if (PyDict_CheckExact(dict_.get())) lock_.lock(dict_);
  }
  OwnDict(const OwnDict&) = delete;
  OwnDict& operator=(const OwnDict&) = delete;

  // The dict when it is an exact dict; null when there is none or it is not.
  PyObject* dict() const { return dict_ && PyDict_CheckExact(dict_.get()) ? dict_.get() : nullptr; }
  // The same, while it is still obj's own dict (code run since it was
  // opened may have given obj another).
  PyObject* dict_of(PyObject* obj) const {
    PyObject* dict = this->dict();
    return dict && compat::dict_in_place(obj) == dict ? dict : nullptr;
  }
  // Whether the instance has a dict that is not an exact dict.
  bool other() const { return dict_ && !PyDict_CheckExact(dict_.get()); }

 private:
  Owned dict_;
  compat::CriticalSection lock_;  // after dict_: ended first
};

}  // namespace vk
