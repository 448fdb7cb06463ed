// Everything that differs between the CPython versions and builds the
// package is made for (3.11 to 3.15, with the interpreter lock and
// free-threaded), and every private piece of the interpreter the frame
// relies on, lives under frame/compat/; no other file of the package tests
// the interpreter's version or build.
//
//   compat/threads.hpp  running without the interpreter lock: critical
//                       sections, atomics, ownership, per-thread state
//   compat/api.hpp      the C API as each version has it
//   compat/layout.hpp   private layouts read in place (dict keys tables,
//                       instance dicts, the exception stack item)
//   compat/watch.hpp    telling whether a dict changed (the watch count)
#pragma once

#include "frame/compat/api.hpp"
#include "frame/compat/layout.hpp"
#include "frame/compat/threads.hpp"
#include "frame/compat/watch.hpp"
