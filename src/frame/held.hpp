// A value a per-thread cache gives for a scope, without a reference of its
// own: the cache's reference keeps it alive, since only this thread ever
// releases what its copy of the cache holds, and no fill replaces the value
// while a Held pins it (the fill then reads the plain way instead). On a
// free-threaded build a reference taken to a shared object is an atomic add
// on a word every thread taking it shares; this takes none. When the cache
// cannot give the value, the Held owns a reference instead.
#pragma once

#include <utility>

#include "frame/ref.hpp"

namespace vk {

class Held {
 public:
  Held() = default;
  explicit Held(Owned owned) : value_(owned.get()), owned_(std::move(owned)) {}
  // `value`, which something else keeps alive for the Held's scope (an
  // argument of the running call).
  static Held alive(PyObject* value) {
    Held held;
    held.value_ = value;
    return held;
  }
  // `value`, kept alive by the cache whose pin count `pins` is.
  static Held pinned(PyObject* value, unsigned int* pins) {
    Held held;
    held.value_ = value;
    held.pins_ = pins;
    ++*pins;
    return held;
  }
  Held(Held&& other) noexcept
      : value_(std::exchange(other.value_, nullptr)),
        pins_(std::exchange(other.pins_, nullptr)),
        owned_(std::move(other.owned_)) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Held& operator=(Held&& other) noexcept {
    if (this != &other) {
      if (pins_) --*pins_;
      value_ = std::exchange(other.value_, nullptr);
      pins_ = std::exchange(other.pins_, nullptr);
      owned_ = std::move(other.owned_);
    }
    return *this;
  }
  ~Held() {
    if (pins_) --*pins_;
  }

  PyObject* get() const { return value_; }
  operator PyObject*() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  PyObject* value_ = nullptr;
  unsigned int* pins_ = nullptr;
  Owned owned_;
};

}  // namespace vk
