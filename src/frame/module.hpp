// Module definition and two-phase initialisation. Every module keeps its state
// in this library's globals (the definition asks for no per-module state), so
// one shared library serves one module in one interpreter.
#pragma once

#include "frame/classes.hpp"
#include "frame/imports.hpp"
#include "frame/signature.hpp"

namespace vk {

class Module;

struct ModuleDef {
  const char* short_name;   // "enum_"
  const char* import_path;  // "velkor.common.enum_"
  const char* file;         // the C++ source, for code objects and tracebacks
  bool (*body)(Module&);    // the module body, statements in source order
  int line;
};

// What a module body works with: the module being executed.
class Module {
 public:
  static PyObject* dict();
  static PyObject* import_path();

  // name = value
  static bool set(const char* name, Owned value);
  // import M
  static bool bind(const Import& stmt);
  // import M as alias
  static bool bind(const Import& stmt, const char* alias);
  // from M import a, b
  static bool bind(const ImportFrom& stmt);
  // def name(...)
  static bool def(const Def& def);
  // class name(bases): ...
  static bool def(const ClassDef& def, Owned bases);
  // An entry of __test__: "<qualname> (line N)" -> the function's docstring.
  static bool doctest(const Def& def, int source_line);
};

// PyInit_ body: hands the module definition to the interpreter.
PyObject* module_init(const ModuleDef& def);

}  // namespace vk

#define VELKOR_CONCAT_(a, b) a##b
#define VELKOR_CONCAT(a, b) VELKOR_CONCAT_(a, b)
#define VELKOR_STRINGIFY_(a) #a
#define VELKOR_STRINGIFY(a) VELKOR_STRINGIFY_(a)

// VELKOR_MODULE(enum_, "velkor.common.enum_", body): the library's one export.
#define VELKOR_MODULE(short_name, import_path, body)                                            \
  PyMODINIT_FUNC VELKOR_CONCAT(PyInit_, short_name)() {                                         \
    static const ::vk::ModuleDef def{VELKOR_STRINGIFY(short_name), import_path, __FILE__, body, \
                                     __LINE__};                                                 \
    return ::vk::module_init(def);                                                              \
  }
