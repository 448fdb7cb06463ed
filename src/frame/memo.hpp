// The frame's one way of keeping an answer from one call to the next: a
// memo. A kept answer states what it came from -- types, held, with the
// version tags they had, and dicts, held and watched, with the watch count
// they were read at (compat/watch.hpp) -- and is used while those are
// unchanged. It lives in a small ring kept per thread (PerThread: one copy
// under the interpreter lock, one per thread without it), with one pin count
// and one clear. Every cache of the frame is a thin use of it: the attribute
// caches (frame/attr_cache.hpp), module globals (vk::Global), the key set
// (vk::StrKeySet) and values a module derives from a class (vk::ClassValue).
//
// Filling one follows one order: the types' tags are read (and assigned)
// and the dicts' count taken under their locks before the look-ups, and
// checked again after them, before any code runs; an answer whose sources
// changed meanwhile is not kept (or, when code had to run after the
// look-ups, kept with the stamps read before them, so that the next read
// makes it again). A reader compares the objects it meets now (the class,
// an instance's dict) with those kept by identity, then the stamps
// (current()).
//
// A Held (frame/held.hpp) gives a kept value for a scope without a reference
// of its own: it pins the memo, and while a pin is held keep() keeps nothing
// (the read goes the plain way), so the value stays alive. Pins are per
// memo and per thread, and honoured in keep() alone.
#pragma once

#include <array>
#include <utility>

#include "frame/compat.hpp"
#include "frame/held.hpp"

namespace vk {

using compat::PerThread;

// One kept answer: `Types` types with their tags, `Dicts` watched dicts with
// their count, then what it gives: `Values` objects and an index (an
// answer that is no object: an entry's position, a table's mask). Every
// pointer is a reference of the answer's own. All zeros when empty.
template <unsigned Types, unsigned Dicts, unsigned Values>
struct Kept {
  static_assert(Dicts <= 2, "compat::watch_count takes one or two dicts");
  std::array<PyTypeObject*, Types> types;
  std::array<unsigned int, Types> tags;
  std::array<PyObject*, Dicts> dicts;
  compat::WatchCount count;
  std::array<PyObject*, Values> values;
  Py_ssize_t index;

  PyObject* value() const { return values[0]; }

  // Whether nothing it came from changed since: each type has its tag, the
  // dicts their count. (That they are the objects a read meets now is for
  // the reader to compare.)
  bool current() const { return tagged() && (Dicts == 0 || count_now() == count); }
  bool tagged() const {
    for (unsigned i = 0; i < Types; ++i)
      if (compat::type_tag(types[i]) != tags[i]) return false;
    return true;
  }
  compat::WatchCount count_now() const {
    if constexpr (Dicts == 1) return compat::watch_count(dicts[0]);
    if constexpr (Dicts == 2) return compat::watch_count(dicts[0], dicts[1]);
    return 0;
  }

  // Filling: takes `type` with its tag (assigned if need be); false when it
  // cannot have one (then nothing of it may be kept).
  bool tag(unsigned i, PyTypeObject* type) {
    types[i] = reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(type)));
    return (tags[i] = compat::type_version(type)) != 0;
  }

  // Drops every reference (the answer already forgotten: that may run code).
  void drop() {
    for (PyTypeObject* t : types) Py_XDECREF(reinterpret_cast<PyObject*>(t));
    for (PyObject* d : dicts) Py_XDECREF(d);
    for (PyObject* v : values) Py_XDECREF(v);
  }
};

// An answer being made: what it takes is dropped with it unless a memo keeps it.
template <class K>
class Fresh {
 public:
  Fresh() = default;
  Fresh(const Fresh&) = delete;
  Fresh& operator=(const Fresh&) = delete;
  ~Fresh() { k_.drop(); }
  K* operator->() { return &k_; }
  K& operator*() { return k_; }
  K release() { return std::exchange(k_, K{}); }

 private:
  K k_{};
};

template <class K, unsigned N = 1>
struct Memo {
  std::array<K, N> kept;
  unsigned int next;  // the entry the next answer takes
  unsigned int pins;  // Held guards using a kept value

  // The kept answer `match` accepts (comparing what it came from with what
  // the reader meets now), if still current; null otherwise. Runs no code.
  template <class Match>
  K* find(Match match) {
    for (K& k : kept)
      if (match(k) && k.current()) return &k;
    return nullptr;
  }

  // `value` (held by a kept answer) for the scope of the Held.
  Held pin(PyObject* value) { return Held::pinned(value, &pins); }

  // Keeps `fresh` (its references handed over) in place of the oldest
  // answer; null, and `fresh` left to drop its own, while a Held pins a kept
  // value. The answer stays where it is while what it replaced is dropped
  // (which may run code that reads through here).
  K* keep(Fresh<K>& fresh) {
    if (pins) return nullptr;
    K& slot = kept[N == 1 ? 0 : next++ % N];
    K old = std::exchange(slot, fresh.release());
    ++pins;
    old.drop();
    --pins;
    return &slot;
  }

  // Forgets every answer, then drops them.
  void clear() {
    std::array<K, N> old = std::exchange(kept, {});
    for (K& k : old) k.drop();
  }
};

// Reads what `read` reads from `dict` (watched from now on) under the dict's
// own lock, `read` running no code but the dict's own look-up: `count` is
// the dict's count before, and the result may be kept with it when the count
// is the same afterwards (`*keepable`).
template <class Read>
auto read_watched(PyObject* dict, compat::WatchCount* count, bool* keepable, Read read) {
  compat::CriticalSection locked(dict);
  *keepable = compat::watch_dict(dict);
  if (!*keepable) PyErr_Clear();
  *count = compat::watch_count(dict);
  auto got = read();
  *keepable = *keepable && compat::watch_count(dict) == *count;
  return got;
}

}  // namespace vk
