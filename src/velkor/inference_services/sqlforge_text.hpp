// Text building for the SQL builders: a str assembled from parts and
// copied once, and "the text of" a value as an f-string would give it.
#pragma once

#include <algorithm>
#include <cstring>

#include "frame/held.hpp"
#include "frame/ref.hpp"

namespace sqlforge {

// Builds a str from parts (strs of any width, ASCII texts, single
// characters), copied once into a result of the exact size. ASCII pieces are
// gathered as they come into a buffer of the writer's own, so that a text
// made of them is copied from one run, with no reference kept per piece.
class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { release(); }

  bool str(PyObject* text) { return part(text, 0, PyUnicode_GET_LENGTH(text)); }
  // text[begin:end]
  bool part(PyObject* text, Py_ssize_t begin, Py_ssize_t end) {
    if (begin == end) return true;
    if (PyUnicode_IS_ASCII(text) &&
        gather(static_cast<const char*>(PyUnicode_DATA(text)) + begin, end - begin))
      return true;
    if (!room()) return false;
    maxchar_ = std::max(maxchar_, PyUnicode_MAX_CHAR_VALUE(text));
    return push({Py_NewRef(text), begin, end, nullptr, 0});
  }
  // One ASCII character.
  bool ascii(char c) {
    if (gathered_ < kGathered && run_ == count_ - 1 && run_ >= 0) [[likely]] {
      gathered_chars_[gathered_++] = c;
      ++parts_[run_].end;
      ++length_;
      return true;
    }
    return gather(&c, 1) || ch(static_cast<unsigned char>(c));
  }
  // An ASCII text with every `quote` (an ASCII character) in it written
  // twice, copied in one pass; any other text as doubling() writes it.
  bool doubled_ascii(PyObject* text, char quote) {
    const Py_ssize_t size = PyUnicode_GET_LENGTH(text);
    if (!PyUnicode_IS_ASCII(text) || 2 * size > kGathered - gathered_ ||
        !(run_ == count_ - 1 && run_ >= 0))
      return doubling(text, static_cast<unsigned char>(quote));
    const char* from = static_cast<const char*>(PyUnicode_DATA(text));
    const char* const end = from + size;
    char* to = gathered_chars_ + gathered_;
    char* const start = to;
    // Copied a run at a time, up to and with each quote, which is then
    // written once more: most names have none, so one search and one copy.
    for (;;) {
      const void* found = std::memchr(from, quote, end - from);
      const char* stop = found ? static_cast<const char*>(found) + 1 : end;
      std::memcpy(to, from, stop - from);
      to += stop - from;
      if (!found) break;
      *to++ = quote;
      from = stop;
    }
    const Py_ssize_t n = to - start;
    gathered_ += n;
    parts_[run_].end += n;
    length_ += n;
    return true;
  }
  template <size_t N>
  bool lit(const char (&ascii)[N]) {
    return gather(ascii, N - 1) || (room() && push({nullptr, 0, N - 1, ascii, 0}));
  }
  bool ch(Py_UCS4 c) {
    if (!room()) return false;
    maxchar_ = std::max(maxchar_, c);
    return push({nullptr, 0, 1, nullptr, c});
  }
  // The decimal form of an int.
  bool integer(PyObject* number) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (overflow) {
      vk::Owned digits = vk::steal(PyObject_Str(number));
      return digits && str(digits);
    }
    if (v == -1 && PyErr_Occurred()) return false;
    char buffer[24];
    char* end = buffer + sizeof buffer;
    char* p = end;
    unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : v;
    do {
      *--p = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    if (v < 0) *--p = '-';
    if (gather(p, end - p)) return true;
    vk::Owned digits = vk::steal(PyUnicode_FromStringAndSize(p, end - p));
    return digits && str(digits);
  }
  // `text` with every `quote` in it written twice.
  bool doubling(PyObject* text, Py_UCS4 quote) {
    const Py_ssize_t size = PyUnicode_GET_LENGTH(text);
    if (PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND && quote < 0x80 &&
        !std::memchr(PyUnicode_1BYTE_DATA(text), static_cast<int>(quote), size))
      return part(text, 0, size);  // the common case: nothing to double
    Py_ssize_t from = 0;
    for (;;) {
      const Py_ssize_t at = PyUnicode_FindChar(text, quote, from, size, 1);
      if (at == -2) return false;
      if (at == -1) return part(text, from, size);
      if (!part(text, from, at + 1) || !ch(quote)) return false;
      from = at + 1;
    }
  }
  vk::Owned finish() {
    vk::Owned out = vk::steal(PyUnicode_New(length_, maxchar_));
    if (!out) return {};
    const int kind = PyUnicode_KIND(out.get());
    void* data = PyUnicode_DATA(out.get());
    Py_ssize_t at = 0;
    for (int i = 0; i < count_; ++i) {
      const Part& p = parts_[i];
      const Py_ssize_t n = p.end - p.begin;
      if (p.text && kind == PyUnicode_1BYTE_KIND) {  // then the part is 1-byte too
        std::copy_n(PyUnicode_1BYTE_DATA(p.text) + p.begin, n, static_cast<Py_UCS1*>(data) + at);
      } else if (p.text) {
        if (PyUnicode_CopyCharacters(out, at, p.text, p.begin, n) < 0) return {};
      } else if (p.ascii && kind == PyUnicode_1BYTE_KIND) {
        std::copy(p.ascii, p.ascii + n, static_cast<char*>(data) + at);
      } else {
        for (Py_ssize_t k = 0; k < n; ++k)
          PyUnicode_WRITE(kind, data, at + k, p.ascii ? static_cast<Py_UCS4>(p.ascii[k]) : p.c);
      }
      at += n;
    }
    return out;
  }

 private:
  struct Part {
    PyObject* text;  // strong, or null for an ASCII text or a character
    Py_ssize_t begin, end;
    const char* ascii;
    Py_UCS4 c;
  };
  static constexpr int kParts = 64;

  // Appends ASCII characters to the buffer, extending the last part when it
  // is the buffer's latest run; false (and nothing done) when they do not
  // fit, or a new run would need a new part and the list is full.
  bool gather(const char* chars, Py_ssize_t n) {
    if (n > kGathered - gathered_) return false;
    if (run_ != count_ - 1 || run_ < 0) {
      if (count_ >= kParts) return false;
      run_ = count_;
      push({nullptr, 0, 0, gathered_chars_ + gathered_, 0});
    }
    std::memcpy(gathered_chars_ + gathered_, chars, n);
    gathered_ += n;
    parts_[run_].end += n;
    length_ += n;
    return true;
  }
  bool push(const Part& p) {
    parts_[count_++] = p;
    length_ += p.end - p.begin;
    return true;
  }
  // Makes room for one more part: a full list is joined into a single part.
  bool room() {
    if (count_ < kParts) return true;
    vk::Owned joined = finish();
    if (!joined) return false;
    release();
    length_ = 0;
    gathered_ = 0;
    maxchar_ = PyUnicode_MAX_CHAR_VALUE(joined.get());
    const Py_ssize_t size = PyUnicode_GET_LENGTH(joined.get());
    return push({joined.release(), 0, size, nullptr, 0});
  }
  void release() {
    for (int i = 0; i < count_; ++i) Py_XDECREF(parts_[i].text);
    count_ = 0;
    run_ = -1;
  }

  Part parts_[kParts];
  int count_ = 0;
  Py_ssize_t length_ = 0;
  Py_UCS4 maxchar_ = 0x7f;
  static constexpr Py_ssize_t kGathered = 1024;
  char gathered_chars_[kGathered];
  Py_ssize_t gathered_ = 0;
  int run_ = -1;  // the part that is the buffer's latest run, if any
};

// The text of a value: a str as it is, anything else as format(value, "").
inline vk::Owned text_of(vk::Owned value) {
  if (!value || PyUnicode_CheckExact(value.get())) return value;
  return vk::steal(PyObject_Format(value, nullptr));
}
// The same for a held value: a str stays held as it is, with no reference
// taken to it.
inline vk::Held text_of(vk::Held value) {
  if (!value || PyUnicode_CheckExact(value.get())) return value;
  return vk::Held(vk::steal(PyObject_Format(value, nullptr)));
}

}  // namespace sqlforge
