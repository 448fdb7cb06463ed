// clang-format off
#include "frame/compat.hpp"
#include <frameobject.h>  // after Python.h
// clang-format on

#include <utility>

#include "frame/calls.hpp"
#include "frame/error.hpp"
#include "frame/made_once.hpp"

namespace vk {

namespace {

// The empty code objects of the entries, one per function, file and line,
// kept for good: a failing function may fail often, and 3.13's free-threaded
// build never frees a code object made after a second thread started (it
// makes such objects immortal), so a new one per failure would grow memory
// without end. Another thread may add to the dict at the same time.
MadeOnce entry_codes;

// An empty code object whose first line is `line`, named `funcname`.
Owned entry_code(const char* funcname, const char* file, int line) {
  PyObject* codes = entry_codes.get();
  if (!codes && !(codes = entry_codes.set(steal(PyDict_New())))) return {};
  Owned key = steal(Py_BuildValue("(ssi)", funcname, file, line));
  if (!key) return {};
  Owned code;
  if (dict_item(codes, key, code) != 0) return code;
  code = steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, funcname, line)));
  return code ? compat::dict_setdefault(codes, key, code) : Owned();
}

// A frame of an empty code object whose first line is `line`, not started:
// its line is that first line, on every version.
Owned entry_frame(const char* funcname, const char* file, int line) {
  Owned globals = steal(PyDict_New());
  Owned code = entry_code(funcname, file, line);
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

namespace {
thread_local int failed_line = 0;
}  // namespace

void detail::record_failed_line(int line) { failed_line = line; }

int take_failed_line(int fallback) {
  const int line = std::exchange(failed_line, 0);
  return line ? line : fallback;
}

}  // namespace vk
