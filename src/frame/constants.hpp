// Objects a module declares at namespace scope (interned names, cached
// module-global reads, captured builtins). Declaring one registers it; the
// frame creates them all when the module executes.
#pragma once

#include <cstdint>

#include "frame/compat.hpp"
#include "frame/held.hpp"
#include "frame/per_thread.hpp"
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

// A module-global read: the module dict, then builtins, else NameError.
// Like the interpreter's LOAD_GLOBAL, get() hands out a strong reference:
// the caller keeps the object alive for as long as it uses it, even when the
// global is rebound meanwhile (by code the caller runs, or by another
// thread), which drops the dict's reference and may free the object. With
// the interpreter lock the value is cached, borrowed from its dict, while
// neither dict changes (compat::dict_version), so a rebound global is seen by
// the next read. Without the lock get() looks the name up each time (the
// dict's own look-up is safe against other threads), and hold() keeps a
// copy per thread, with a reference of its own, and gives the value for a
// scope without taking one (vk::Held): on a free-threaded build a reference
// taken to a shared class is an atomic add every thread reading it contends
// for. That copy is filled under the two dicts' own locks (see compat,
// "Telling whether a dict changed") and lets a rebound value live on until
// the thread reads the global again: for the classes and flags a per-request
// path reads, which live as long as their module anyway.
class Global final : public Constant {
 public:
  explicit Global(const char* text) : text_(text) {}
  bool create() override;
  // A new reference to the value, or empty with NameError set.
  Owned get() {
#if VK_FREE_THREADED
    PyObject* found = nullptr;
    return find(&found) > 0 ? steal(found) : Owned();
#else
    if (value_ && module_version_ == version(detail::globals_dict) &&
        builtins_version_ == version(detail::builtins_dict))
      return ref(value_);
    return lookup();
#endif
  }
  // Whether the value is true, as `if <global>:` tests it: 1, 0, or -1 with
  // the exception set. True and False are answered without a reference.
  int truth() {
#if VK_FREE_THREADED
    // This thread's copy, only compared: nothing runs meanwhile.
    const Cached* c = cached_.get();
    const PyObject* value = c && c->version == compat::dict_version(nullptr) ? c->value : nullptr;
#else
    const PyObject* value = module_version_ == version(detail::globals_dict) &&
                                    builtins_version_ == version(detail::builtins_dict)
                                ? value_
                                : nullptr;
#endif
    if (value == Py_True) return 1;
    if (value == Py_False) return 0;
    return truth_read();
  }
  // The value for the scope of the Held, or an empty one with NameError set.
  Held hold() {
#if VK_FREE_THREADED
    Cached* c = cached_.get();
    if (c && c->value && c->version == compat::dict_version(nullptr))
      return Held::pinned(c->value, &c->pins);
    return refill(c);
#else
    return Held(get());
#endif
  }
  const char* text() const { return text_; }

 private:
  static compat::DictVersion version(PyObject* dict) { return compat::dict_version(dict); }
  // Looks the name up; NameError when neither dict has it.
  int find(PyObject** found);
  // truth() through hold(): out of line, so that the inline test keeps the
  // caller's registers free.
  [[gnu::noinline]] int truth_read();
#if VK_FREE_THREADED
  struct Cached {
    PyObject* value;  // a reference of its own
    compat::DictVersion version;
    unsigned int pins;  // Held guards using value
    void clear();
  };
  Held refill(Cached* c);
  PerThread<Cached> cached_;
#else
  Owned lookup();
  // Borrowed from the dict it was found in, and used only while both dicts
  // are unchanged: the dict still holds it then.
  PyObject* value_ = nullptr;
  compat::DictVersion module_version_ = 0;
  compat::DictVersion builtins_version_ = 0;
#endif

  const char* text_;
  PyObject* name_ = nullptr;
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
