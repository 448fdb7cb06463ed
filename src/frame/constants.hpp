// Objects a module declares at namespace scope (interned names, cached
// module-global reads, captured builtins). Declaring one registers it; the
// frame creates them all when the module executes.
#pragma once

#include <cstdint>

#include "frame/compat.hpp"
#include "frame/ref.hpp"

namespace vk {

namespace detail {
// The dicts that module-global reads search, set when the module executes.
inline PyObject* globals_dict = nullptr;
inline PyObject* builtins_dict = nullptr;
}  // namespace detail

class Constant {
 public:
  Constant();
  Constant(const Constant&) = delete;
  Constant& operator=(const Constant&) = delete;
  // Creates the Python side once; false with an exception set.
  virtual bool create() = 0;
  static bool create_all();

 protected:
  ~Constant() = default;

 private:
  Constant* next_;
};

// An interned identifier string.
class Name final : public Constant {
 public:
  explicit Name(const char* text) : text_(text) {}
  bool create() override;
  operator PyObject*() const { return obj_; }
  const char* text() const { return text_; }

 private:
  const char* text_;
  PyObject* obj_ = nullptr;
};

// A module-global read: the module dict, then builtins, else NameError. With
// the interpreter lock the value is cached while neither dict changes, so a
// rebound global is seen by the next read. Without the lock every read looks
// the name up (see lookup()). Like the interpreter's LOAD_GLOBAL, a read hands
// out a strong reference: the caller keeps the object alive for as long as it
// uses it, even when the global is rebound meanwhile (by code the caller
// runs, or by another thread), which drops the dict's reference and may free
// the object.
class Global final : public Constant {
 public:
  explicit Global(const char* text) : text_(text) {}
  bool create() override;
  // A new reference to the value, or empty with NameError set.
  Owned get() {
    if (!compat::kFreeThreaded && value_ && module_version_ == version(detail::globals_dict) &&
        builtins_version_ == version(detail::builtins_dict))
      return ref(value_);
    return lookup();
  }
  const char* text() const { return text_; }

 private:
  static compat::DictVersion version(PyObject* dict) { return compat::dict_version(dict); }
  Owned lookup();

  const char* text_;
  PyObject* name_ = nullptr;
  // Borrowed from the dict it was found in, and used only while both dicts
  // are unchanged: the dict still holds it then. (Never set without the
  // lock: another thread could rebind the global, and free the value,
  // between the check of the versions and taking a reference.)
  PyObject* value_ = nullptr;
  compat::DictVersion module_version_ = 0;
  compat::DictVersion builtins_version_ = 0;
};

// A builtin captured once while the module initialises.
class Builtin {
 public:
  explicit Builtin(const char* text);
  Builtin(const Builtin&) = delete;
  Builtin& operator=(const Builtin&) = delete;
  Borrowed get() const { return value_; }
  // Captures every declared builtin from `builtins`; NameError for a missing one.
  static bool capture_all(PyObject* builtins);

 private:
  const char* text_;
  PyObject* value_ = nullptr;
  Builtin* next_;
};

}  // namespace vk
