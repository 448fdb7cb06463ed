// `value in d` for a dict whose keys are all exact str (an enumeration's
// value map, say), answered from this thread's own copy of the keys: a probe
// of a small table that takes no reference and writes nothing another
// thread reads, where the dict's own look-up takes and drops a reference to
// the value it finds (on a free-threaded build an atomic add on a count
// every thread shares). The copy is a memo (frame/memo.hpp) of the dict:
// made under the dict's own lock, with the dict watched, and used while the
// dict is the same and unchanged; it holds the dict and its keys.
#pragma once

#include "frame/memo.hpp"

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
    PyObject* key;  // held by the copy's tuple of keys; null: free
  };
  // The dict; the slots (a bytes object, null when the keys are not all
  // exact str) and a tuple holding their keys; index: the slots' mask.
  using Copy = Kept<0, 1, 2>;
  Copy* fill(Memo<Copy>& m, PyObject* dict);

  PerThread<Memo<Copy>> memo_;
};

}  // namespace vk
