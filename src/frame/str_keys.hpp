// `value in d` for a dict whose keys are all exact str (an enumeration's
// value map, say), answered from this thread's own copy of the keys: a probe
// of a small table that takes no reference and writes nothing another
// thread reads, where the dict's own look-up takes and drops a reference to
// the value it finds (on a free-threaded build an atomic add on a count
// every thread shares). The copy is made under the dict's own lock, with
// the dict watched, and used while the dict is unchanged
// (compat::dict_version); it holds the dict and its keys.
#pragma once

#include <cstddef>

#include "frame/compat.hpp"
#include "frame/per_thread.hpp"

namespace vk {

class StrKeySet {
 public:
  StrKeySet() = default;
  StrKeySet(const StrKeySet&) = delete;
  StrKeySet& operator=(const StrKeySet&) = delete;

  // Whether `value`, an exact str, is a key of `dict`, an exact dict the
  // caller keeps alive: 1 or 0, as `value in dict` says; -1, without an
  // exception, when it is not answered this way (keys that are not all exact
  // str, no copy to be had): then ask the dict.
  int contains(PyObject* dict, PyObject* value);

 private:
  struct Slot {
    Py_hash_t hash;
    PyObject* key;  // a reference of its own; null: free
  };
  struct State {
    PyObject* dict;  // a reference of its own
    compat::DictVersion version;
    Slot* slots;  // null when the keys are not all exact str
    size_t mask;
    void clear();
  };
  bool fill(State& s, PyObject* dict);

  PerThread<State> state_;
};

}  // namespace vk
