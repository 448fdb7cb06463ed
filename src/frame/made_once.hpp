// A reference made when first needed and kept for good. Threads may race to
// make it: the first one made is kept, and the others drop theirs.
#pragma once

#include "frame/compat.hpp"

namespace vk {

class MadeOnce {
 public:
  // The value, or null when it is not made yet.
  PyObject* get() const { return compat::load_acquire(&value_); }
  // Keeps `made` unless a value is there already; returns the value kept
  // (borrowed: it is never released), or null, with the exception set, when
  // `made` is empty and nothing is there.
  PyObject* set(Owned made) {
    if (PyObject* kept = get()) return kept;
    return compat::publish_once(&value_, std::move(made));
  }

 private:
  PyObject* value_ = nullptr;
};

}  // namespace vk
