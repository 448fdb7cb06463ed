// A function's declared shape: parameter names, defaults, `**kwargs`, the
// annotation texts and the tests that follow from them, docstring and body.
// A module declares one `Def` per function at namespace scope.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string>

#include "frame/constants.hpp"
#include "frame/error.hpp"

namespace vk {

struct Function;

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
};
constexpr Param param(const char* name, const char* annotation = nullptr, Default dflt = {}) {
  return {name, annotation, dflt, false};
}
constexpr Param kwargs(const char* name, const char* annotation = nullptr) {
  return {name, annotation, {}, true};
}

// What binding does to a parameter before the body runs, or to the result.
enum class Check : uint8_t { none, to_int, exact_str, exact_list, exact_dict, exact_tuple };

// The bound arguments, in parameter order; the `**kwargs` dict comes last.
struct Args {
  PyObject* const* slots;
  PyObject* operator[](size_t i) const { return slots[i]; }
};

class Def final : public Constant {
 public:
  using Body = Owned (*)(Function& fn, Args args);
  static constexpr int kMaxParams = 8;

  Def(const char* name, const char* qualname, std::initializer_list<Param> params,
      const char* returns, const char* doc, Body body,
      std::source_location where = std::source_location::current());

  bool create() override;

  const char* name() const { return name_; }
  const char* qualname() const { return qualname_; }
  const char* doc() const { return doc_; }
  int line() const { return line_; }

  // Filled by create().
  struct Slot {
    PyObject* name = nullptr;
    Check check = Check::none;
    bool none_ok = false;
  };

 private:
  friend struct Binder;
  friend Owned make_function(const Def&, PyObject*);
  Owned annotations() const;

  const char* name_;
  const char* qualname_;
  std::array<Param, kMaxParams + 1> params_{};
  int nparams_ = 0;  // named parameters, without **kwargs
  int nrequired_ = 0;
  bool has_kwargs_ = false;
  const char* returns_;
  const char* doc_;
  Body body_;
  int line_;

  // Prepared when the module executes.
  bool created_ = false;
  bool direct_ = false;  // positional calls can pass the caller's array as is
  int nchecks_ = 0;      // exact-type tests (to_int excluded)
  Check result_ = Check::none;
  std::array<Slot, kMaxParams + 1> slots_{};
  PyObject* name_obj_ = nullptr;
  PyObject* qualname_obj_ = nullptr;
  PyObject* doc_obj_ = nullptr;
  PyObject* defaults_ = nullptr;  // tuple, or null without defaults
  PyObject* code_ = nullptr;
  std::string traceback_name_;  // "<import path>.<qualname>"
};

}  // namespace vk
