// The `with` statement over a context manager:
//
//   vk::With with;                        // with manager as target:
//   Owned target = with.enter(manager);
//   if (!target) return vk::fail();
//   Owned value = ...;                    //     the block
//   if (!value) {
//     vk::fail();                         //     its failing statement
//     if (!with.exit_raised()) return vk::Failure{};  // keeps the recorded line
//     ...                                 // suppressed: on after the block
//   } else if (!with.exit()) {
//     return vk::Failure{};
//   }
//
// Once enter() has succeeded, exactly one of exit() and exit_raised() must run.
#pragma once

#include <source_location>

#include "frame/error.hpp"

namespace vk {

class With {
 public:
  With() = default;
  With(const With&) = delete;
  With& operator=(const With&) = delete;

  // Looks up __exit__, then __enter__, on the manager's type and calls
  // __enter__(): the target, or empty with an exception set. `where` is the
  // line of the statement, which failures of __exit__ report.
  Owned enter(PyObject* manager, std::source_location where = std::source_location::current());

  // Leaving the block normally: __exit__(None, None, None). False with an
  // exception set and the statement's line recorded.
  bool exit();

  // Leaving the block by the pending exception: __exit__(type, value,
  // traceback), with that exception as the one being handled (so an error of
  // __exit__ chains to it). True when __exit__ returned a true value: the
  // exception is dropped and execution goes on after the block. Otherwise
  // false with an exception set: the original one (its recorded line kept),
  // or the one __exit__ raised (the statement's line recorded).
  bool exit_raised();

 private:
  // A special method found on the type: unbound (called with the manager
  // first) when it is a method descriptor, else bound by its __get__.
  struct Special {
    Owned callable;
    bool unbound = false;
  };
  int lookup(PyObject* name, Special* out);
  Owned call_exit(PyObject* type, PyObject* value, PyObject* traceback);

  Owned manager_;
  Special exit_;
  std::source_location where_;
};

}  // namespace vk
