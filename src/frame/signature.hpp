// A function's declared shape: parameter names, defaults, `**kwargs`, the
// annotation texts and the tests that follow from them, docstring and body.
// A module declares one `Def` per function at namespace scope.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <source_location>

#include "frame/calls.hpp"
#include "frame/constants.hpp"
#include "frame/dotted_name.hpp"
#include "frame/error.hpp"
#include "frame/made_once.hpp"

namespace vk {

struct Function;

namespace detail {
// This library's module source, as its definitions record it (set when the
// module is defined): the functions another library made have another.
inline const char* library_file = nullptr;
}  // namespace detail

// How long a function lives: as long as it is referenced, or for the rest
// of the process (the functions and methods a module body makes, as the
// module itself never goes away).
enum class Lifetime : bool { referenced, process };

// A default value; only constants appear as defaults in these modules.
struct Default {
  enum Kind : uint8_t { absent, none, integer, text } kind = absent;
  long long integer_value = 0;
  const char* text_value = nullptr;
};
inline constexpr Default none_default{Default::none};
constexpr Default int_default(long long v) { return {Default::integer, v, nullptr}; }
constexpr Default str_default(const char* s) { return {Default::text, 0, s}; }

struct Param {
  const char* name;
  const char* annotation = nullptr;  // source text, or null when not annotated
  Default dflt = {};
  bool var_keyword = false;  // the trailing **name
  bool passthrough = false;  // ... handed to the body as the caller's names and values
};
constexpr Param param(const char* name, const char* annotation = nullptr, Default dflt = {}) {
  return {name, annotation, dflt, false, false};
}
constexpr Param kwargs(const char* name, const char* annotation = nullptr) {
  return {name, annotation, {}, true, false};
}
// A trailing **name for a body that only passes its keywords on: it reads
// them with `a.keywords(i)`, no dict is made unless it asks for one.
constexpr Param kwargs_passthrough(const char* name, const char* annotation = nullptr) {
  return {name, annotation, {}, true, true};
}

// What binding does to a parameter before the body runs, or to the result.
enum class Check : uint8_t { none, to_int, exact_str, exact_list, exact_dict, exact_tuple };

// The bound arguments, in parameter order; the `**kwargs` dict comes last.
// A pass-through `**kwargs` is read with keywords(i) at its position. One
// pointer, so that it travels in a register.
struct Args {
  PyObject* const* slots;
  PyObject* operator[](size_t i) const { return slots[i]; }
  const Keywords& keywords(size_t i) const { return *reinterpret_cast<const Keywords*>(slots[i]); }
};

class Def final : public Constant {
 public:
  using Body = Result (*)(Function& fn, Args args);
  // The same call's fast form, for a body that only hands its arguments on
  // (a pass-through `**kwargs`, no parameter that converts): the caller's
  // own vector when every named parameter came by position and the keywords
  // may reach the body as they came. `args` holds the named parameters,
  // then the keywords' values, named by `kwnames` (null when none);
  // `nargsf` as the vectorcall protocol has it (PY_VECTORCALL_ARGUMENTS_OFFSET
  // included when the caller gave it). Any other call binds and runs `Body`.
  using Forward = Result (*)(Function& fn, PyObject* const* args, size_t nargsf, PyObject* kwnames);
  static constexpr int kMaxParams = 8;

  Def(const char* name, const char* qualname, std::initializer_list<Param> params,
      const char* returns, const char* doc, Body body,
      std::source_location where = std::source_location::current());
  Def(const char* name, const char* qualname, std::initializer_list<Param> params,
      const char* returns, const char* doc, Body body, Forward forward,
      std::source_location where = std::source_location::current())
      : Def(name, qualname, params, returns, doc, body, where) {
    forward_ = forward;
  }

  bool create() override;

  const char* name() const { return name_; }
  const char* qualname() const { return qualname_; }
  const char* doc() const { return doc_; }
  int line() const { return line_; }
  // Runs the body on `args` (one per named parameter, all by position) as a
  // call with them would, when this library made the function and the
  // arguments need no binding and no test: the result, or null after a
  // failure, with the call's traceback entry. False in *ran otherwise.
  Owned run_plainly(Function& fn, PyObject* const* args, Py_ssize_t nargs, bool* ran) const {
    *ran = nargs == plain_nargs_ && file_ == detail::library_file;
    if (!*ran) return {};
    Owned result = body_(fn, Args{args}).take();
    if (!result) [[unlikely]]
      add_entry();
    return result;
  }
  // Adds to the pending exception the traceback entry a call of this
  // function leaves when its body fails: its name, its module's file, the
  // line the body recorded (vk::fail), else that of the definition.
  VK_ERROR_PATH void add_entry() const;
  // What a function's __code__ and __annotations__ give, made when first read.
  Owned code() const;
  Owned annotations() const;
  bool annotated() const;  // any parameter or the result

  // Filled by create().
  struct Slot {
    PyObject* name = nullptr;
    PyTypeObject* type = nullptr;  // of the exact-type test or the int rule
    Check check = Check::none;
    bool none_ok = false;
  };

 private:
  friend struct Binder;
  friend Owned make_function(const Def&, PyObject*, Lifetime);

  // Read on every call.
  Body body_;
  Forward forward_ = nullptr;
  // Full width, so that the entry point compares the caller's count with memory.
  Py_ssize_t direct_nargs_ = -1;  // positional count that needs no binding work, else -1
  Py_ssize_t plain_nargs_ = -1;   // ... and no argument or result test either
  Check result_ = Check::none;
  PyTypeObject* result_type_ = nullptr;        // a result of this type (or None) passes at once
  bool converts_ = false;                      // some parameter follows the int rule
  uint8_t nchecked_ = 0;                       // parameters with an exact-type test ...
  std::array<uint8_t, kMaxParams> checked_{};  // ... and their positions
  int nparams_ = 0;                            // named parameters, without **kwargs
  int nrequired_ = 0;
  bool has_kwargs_ = false;
  bool passthrough_ = false;  // **kwargs reaches the body as names and values
  std::array<Slot, kMaxParams + 1> slots_{};
  PyObject* defaults_ = nullptr;  // tuple, or null without defaults
  DottedName traceback_name_;     // "<import path>.<qualname>"
  int line_;

  // Declared by the module.
  const char* name_;
  const char* qualname_;
  std::array<Param, kMaxParams + 1> params_{};
  const char* returns_;
  const char* doc_;

  // Prepared when the module executes.
  bool created_ = false;
  PyObject* name_obj_ = nullptr;
  PyObject* qualname_obj_ = nullptr;
  PyObject* doc_obj_ = nullptr;
  const char* file_ = nullptr;  // the module's source path
  mutable MadeOnce code_;       // made by code()
};

}  // namespace vk
