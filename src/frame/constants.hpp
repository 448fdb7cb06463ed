// Objects a module declares at namespace scope (interned names, cached
// module-global reads, captured builtins). Declaring one registers it; the
// frame creates them all when the module executes.
#pragma once

#include <cstdint>

#include "frame/compat.hpp"
#include "frame/memo.hpp"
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
// Like the interpreter's LOAD_GLOBAL, read() hands out a strong reference:
// the caller keeps the object alive for as long as it uses it, even when the
// global is rebound meanwhile (by code the caller runs, or by another
// thread), which drops the dict's reference and may free the object; it
// keeps nothing itself. hold() and truth(), the reads of a per-request path,
// keep the value in a memo (frame/memo.hpp) with a reference of its own,
// while the two dicts keep their watch count, so a rebound global is seen by
// the next read, and give it without taking one (vk::Held): on a
// free-threaded build a reference taken to a shared class is an atomic add
// every thread reading it contends for. A rebound value lives on until the
// thread reads the global again: for the classes and flags a per-request
// path reads, which live as long as their module anyway.
class Global final : public Constant {
 public:
  explicit Global(const char* text) : text_(text) {}
  bool create() override;
  // A new reference to the value, or empty with NameError set.
  Owned read() {
    Memo<Entry>* m = memo_.get();
    if (Entry* e = kept(m)) return ref(e->value());
    PyObject* found = nullptr;
    return find(&found) > 0 ? steal(found) : Owned();
  }
  // Whether the value is true, as `if <global>:` tests it: 1, 0, or -1 with
  // the exception set. True and False are answered without a reference.
  int truth() {
    const Entry* e = kept(memo_.get());
    const PyObject* value = e ? e->value() : nullptr;
    if (value == Py_True) return 1;
    if (value == Py_False) return 0;
    return truth_read();
  }
  // The value for the scope of the Held, or an empty one with NameError set.
  Held hold() {
    Memo<Entry>* m = memo_.get();
    if (Entry* e = kept(m)) return m->pin(e->value());
    return refill(m);
  }
  const char* text() const { return text_; }

 private:
  using Entry = Kept<0, 2, 1>;  // the module's dict and builtins'; the value
  static Entry* kept(Memo<Entry>* m) {
    return m ? m->find([](const Entry& e) { return e.value() != nullptr; }) : nullptr;
  }
  // Looks the name up: 1 with *found a new reference, 0 with NameError set
  // when neither dict has it, -1 with the exception set.
  int find(PyObject** found);
  // The same, keeping what it finds in `m` (this thread's memo, when it has one).
  Held refill(Memo<Entry>* m);
  // truth() through hold(): out of line, so that the inline test keeps the
  // caller's registers free.
  [[gnu::noinline]] int truth_read();

  const char* text_;
  PyObject* name_ = nullptr;
  PerThread<Memo<Entry>> memo_;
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
