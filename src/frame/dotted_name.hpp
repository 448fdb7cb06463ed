// "<module>.<qualname>", built once when a definition is created and kept for
// the module's life. Held in the interpreter's raw memory rather than a
// std::string: the modules use nothing of the C++ runtime library, so that
// importing them never has to load it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

namespace vk {

class DottedName {
 public:
  DottedName() = default;
  DottedName(const DottedName&) = delete;
  DottedName& operator=(const DottedName&) = delete;
  ~DottedName() { PyMem_RawFree(text_); }

  // False with MemoryError set when there is no memory for it.
  bool assign(const char* module, const char* qualname) {
    const size_t m = std::strlen(module), q = std::strlen(qualname);
    char* text = static_cast<char*>(PyMem_RawMalloc(m + 1 + q + 1));
    if (!text) {
      PyErr_NoMemory();
      return false;
    }
    std::memcpy(text, module, m);
    text[m] = '.';
    std::memcpy(text + m + 1, qualname, q + 1);
    PyMem_RawFree(text_);
    text_ = text;
    return true;
  }
  const char* c_str() const { return text_ ? text_ : "?"; }

 private:
  char* text_ = nullptr;
};

}  // namespace vk
