// Lexical scans of SQL text for the query builders: just enough of each
// dialect's tokens (strings, quoted names, comments, words) to tell keywords
// from everything that only looks like them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

namespace sqlforge {

// The code units of a str of one storage width. Reading past the end gives
// 0, which simplifies look-ahead.
template <class Char>
class Chars {
 public:
  Chars(const void* data, Py_ssize_t size) : data_(static_cast<const Char*>(data)), size_(size) {}
  Py_ssize_t size() const { return size_; }
  Py_UCS4 operator[](Py_ssize_t i) const { return i < size_ ? data_[i] : 0; }

 private:
  const Char* data_;
  Py_ssize_t size_;
};

// Read access to the code points of a str, whatever its storage width:
// visit() gives the scan the Chars of that width.
class TextView {
 public:
  explicit TextView(PyObject* str)
      : kind_(PyUnicode_KIND(str)), data_(PyUnicode_DATA(str)), size_(PyUnicode_GET_LENGTH(str)) {}
  Py_ssize_t size() const { return size_; }
  Py_UCS4 operator[](Py_ssize_t i) const { return i < size_ ? PyUnicode_READ(kind_, data_, i) : 0; }
  template <class Scan>
  decltype(auto) visit(Scan scan) const {
    if (kind_ == PyUnicode_1BYTE_KIND) return scan(Chars<Py_UCS1>(data_, size_));
    if (kind_ == PyUnicode_2BYTE_KIND) return scan(Chars<Py_UCS2>(data_, size_));
    return scan(Chars<Py_UCS4>(data_, size_));
  }

 private:
  int kind_;
  const void* data_;
  Py_ssize_t size_;
};

// PostgreSQL: whether the text creates a function (CREATE [OR REPLACE]
// FUNCTION) or runs a COPY statement (COPY first in a statement). Keywords
// count in any letter case; string literals (plain, E'...', dollar-quoted),
// quoted identifiers and comments (nested block comments too) are skipped.
bool pg_creates_function_or_copies(const TextView& sql);

// T-SQL: whether the last statement of the text has an ORDER BY outside
// parentheses, strings, quoted or bracketed names and comments.
bool tsql_has_top_level_order_by(const TextView& sql);

// Whether the text is a name that Oracle-family databases read as unquoted
// identifiers: parts separated by single dots, each starting with a letter
// and going on with letters, digits, '_', '$' or '#'.
bool is_unquoted_identifier(const TextView& name);

// Whether a name may be written in quotes: it holds neither ':' nor NUL.
// Drivers that bind :name parameters find them by a scan that ignores
// quotes, so a ':' inside a quoted name would be read as a parameter; and
// no server takes a NUL in SQL text.
bool is_quotable_identifier(const TextView& name);
inline bool is_quotable_identifier(PyObject* name) {
  if (PyUnicode_KIND(name) != PyUnicode_1BYTE_KIND) return is_quotable_identifier(TextView(name));
  const char* chars = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(name));
  const size_t size = static_cast<size_t>(PyUnicode_GET_LENGTH(name));
  // A str's characters are followed by a NUL: strlen stops at the first.
  return std::strlen(chars) == size && !std::memchr(chars, ':', size);
}

// Whether the text is "asc" or "desc" in any letter case.
bool is_sort_direction(const TextView& text);

}  // namespace sqlforge
