// Import statements: `import M` and `from M import a, b` (absolute, or
// package-relative with a level), declared once at namespace scope.
#pragma once

#include <initializer_list>

#include "frame/constants.hpp"

namespace vk {

class Import final : public Constant {
 public:
  explicit Import(const char* module) : module_(module) {}
  bool create() override;
  // The object `import M` binds: M itself, or the top-level package of a dotted M.
  Owned run() const;
  // The object `import M as alias` binds: M itself, even when dotted.
  Owned run_as() const;
  const char* bound_name() const { return bound_text_; }

 private:
  const char* module_;
  PyObject* module_obj_ = nullptr;
  PyObject* top_obj_ = nullptr;  // first component of a dotted name
  const char* bound_text_ = nullptr;
};

class ImportFrom final : public Constant {
 public:
  static constexpr int kMaxNames = 8;
  ImportFrom(const char* module, std::initializer_list<const char*> names, int level = 0);
  bool create() override;
  // Imports the names into out[0..size()); false with an exception set.
  bool run(Owned* out) const;
  int size() const { return count_; }
  PyObject* name(int i) const { return names_[i]; }

 private:
  const char* module_;
  const char* texts_[kMaxNames];
  PyObject* names_[kMaxNames] = {};
  int count_;
  int level_;
  PyObject* module_obj_ = nullptr;
  PyObject* fromlist_ = nullptr;
};

}  // namespace vk
