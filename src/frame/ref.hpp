// Owned and borrowed references: one pointer each. An Owned releases its
// reference exactly once (destructor or release()), so no path can leak it or
// drop it twice; a Borrowed never touches the count.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace vk {

class Borrowed {
 public:
  constexpr Borrowed() = default;
  constexpr Borrowed(PyObject* p) : p_(p) {}
  PyObject* get() const { return p_; }
  operator PyObject*() const { return p_; }

 private:
  PyObject* p_ = nullptr;
};

class [[nodiscard]] Owned {
 public:
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Owned& operator=(Owned&& other) noexcept {
    Owned old(std::move(*this));
    p_ = std::exchange(other.p_, nullptr);
    return *this;
  }
  [[gnu::always_inline]] ~Owned() { Py_XDECREF(p_); }

  // Takes over a new reference (the result of most C API calls).
  static Owned steal(PyObject* p) {
    Owned o;
    o.p_ = p;
    return o;
  }
  // Takes a new reference to an object someone else owns.
  static Owned ref(PyObject* p) {
    Py_XINCREF(p);
    return steal(p);
  }

  PyObject* get() const { return p_; }
  operator PyObject*() const { return p_; }
  // Hands the reference to the caller (a C API that steals, or the interpreter).
  [[nodiscard]] PyObject* release() { return std::exchange(p_, nullptr); }

 private:
  PyObject* p_ = nullptr;
};

inline Owned steal(PyObject* p) { return Owned::steal(p); }
inline Owned ref(PyObject* p) { return Owned::ref(p); }

}  // namespace vk
