// This library's module state (internal to the frame).
#pragma once

#include <cstdint>

#include "frame/module.hpp"

namespace vk::detail {

struct State {
  const ModuleDef* def = nullptr;
  int64_t interpreter = -1;         // the interpreter that first created the module
  PyObject* module = nullptr;       // strong, from the moment execution begins
  PyObject* dict = nullptr;         // borrowed from module
  PyObject* builtins = nullptr;     // strong: the builtins module
  PyObject* import_path = nullptr;  // strong
  PyObject* test = nullptr;         // strong: __test__ while the body runs
};

inline State state;

inline const char* state_file() { return state.def->file; }

}  // namespace vk::detail
