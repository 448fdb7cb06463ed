// Failure reporting. A body that fails returns `vk::fail()` with the Python
// exception already set; fail() records the C++ line so that the traceback
// entry added on the way out points at the failing statement.
#pragma once

#include <source_location>
#include <utility>

#include "frame/ref.hpp"

// An error path: cold, and opaque to the optimiser. GCC 16 learns across
// functions that these return null, and then keeps the body's null result
// alive across the call instead of returning theirs: the entry point gets a
// stack frame, 4 instructions more on every call.
#if __has_cpp_attribute(gnu::noipa)
#define VK_ERROR_PATH [[gnu::cold, gnu::noipa]]
#else
#define VK_ERROR_PATH [[gnu::cold]]
#endif

namespace vk {

struct Failure {
  operator bool() const { return false; }
  operator Owned() const { return Owned(); }
};

// What a function body returns: a new reference handed over by an Owned, or
// nothing after a failure. A single pointer, so it comes back in a register.
class Result {
 public:
  Result(Owned&& value) : p_(value.release()) {}
  Result(Failure) {}
  Owned take() { return steal(std::exchange(p_, nullptr)); }

 private:
  PyObject* p_ = nullptr;
};

namespace detail {
// Records the line of the last failing statement in this library on this
// thread (traceback.cpp; read once per failure). Per thread, since a failure
// on one thread may release the lock (a callback) before another records its
// own. Out of line: the thread-local's address, which a shared library finds
// through a call, is then never worked out on a path that does not fail.
[[gnu::cold]] void record_failed_line(int line);
}  // namespace detail

inline Failure fail(std::source_location where = std::source_location::current()) {
  detail::record_failed_line(static_cast<int>(where.line()));
  return {};
}

// Adds a traceback entry "<funcname>" at <file>:<line> to the pending exception.
[[gnu::cold]] void add_traceback(const char* funcname, const char* file, int line);

// The recorded failing line, or `fallback` when no statement recorded one;
// either way the record is cleared for the next failure.
int take_failed_line(int fallback);

}  // namespace vk
