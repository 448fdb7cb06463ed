// clang-format off
#include "frame/compat.hpp"
#include <frameobject.h>  // after Python.h
// clang-format on

#include "frame/error.hpp"

namespace vk {

namespace {

// A frame of an empty code object whose first line is `line`, not started:
// its line is that first line, on every version.
Owned entry_frame(const char* funcname, const char* file, int line) {
  Owned globals = steal(PyDict_New());
  Owned code = steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, funcname, line)));
  if (!globals || !code) return {};
  PyCodeObject* empty = reinterpret_cast<PyCodeObject*>(code.get());
  return steal(
      reinterpret_cast<PyObject*>(PyFrame_New(PyThreadState_Get(), empty, globals, nullptr)));
}

}  // namespace

void add_traceback(const char* funcname, const char* file, int line) {
  // Linked into the pending exception's traceback the way the interpreter
  // links its own C-level entries. If making the frame fails, the exception
  // stays as it was, without the entry.
  PyObject* exc = compat::take_exception();
  Owned frame = entry_frame(funcname, file, line);
  PyErr_Clear();
  compat::restore_exception(exc);
  if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

int take_failed_line(int fallback) {
  int line = detail::failed_line;
  detail::failed_line = 0;
  return line ? line : fallback;
}

}  // namespace vk
