#include "velkor/inference_services/sqlforge_scan.hpp"

#include <array>
#include <cstdint>

namespace sqlforge {

namespace {

// What each ASCII character is to the scans, looked up once per character.
enum : uint8_t { kSpace = 1, kLetter = 2, kDigit = 4, kTsqlWordStart = 8, kTsqlWordChar = 16 };
constexpr auto kClasses = [] {
  std::array<uint8_t, 128> classes{};
  for (const char c : {' ', '\t', '\n', '\r', '\f', '\v'}) classes[c] = kSpace;
  for (int c = 0; c < 128; ++c) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    const bool tsql_start = letter || c == '_' || c == '@' || c == '#';
    classes[c] |= (letter ? kLetter : 0) | (digit ? kDigit : 0) |
                  (tsql_start ? kTsqlWordStart : 0) |
                  (tsql_start || digit || c == '$' ? kTsqlWordChar : 0);
  }
  return classes;
}();
// The class of c; characters beyond ASCII are letters to the word rules
// (the callers test that themselves) and nothing else.
inline uint8_t class_of(Py_UCS4 c) { return c < 128 ? kClasses[c] : 0; }

bool is_space(Py_UCS4 c) { return class_of(c) & kSpace; }
bool is_ascii_letter(Py_UCS4 c) { return class_of(c) & kLetter; }
bool is_digit(Py_UCS4 c) { return class_of(c) & kDigit; }

// Whether text[begin, end) is `keyword` (upper-case ASCII) in any letter case.
template <class Text>
bool word_is(const Text& text, Py_ssize_t begin, Py_ssize_t end, const char* keyword) {
  Py_ssize_t i = begin;
  for (; *keyword; ++keyword, ++i) {
    if (i == end) return false;
    Py_UCS4 c = text[i];
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    if (c != static_cast<Py_UCS4>(*keyword)) return false;
  }
  return i == end;
}

// At "--": the position after the comment (which runs to the end of the line).
template <class Text>
Py_ssize_t skip_line_comment(const Text& text, Py_ssize_t i) {
  while (i < text.size() && text[i] != '\n' && text[i] != '\r') ++i;
  return i;
}

// At "/*": the position after the comment; block comments nest in both
// dialects. An unterminated comment runs to the end.
template <class Text>
Py_ssize_t skip_block_comment(const Text& text, Py_ssize_t i) {
  int depth = 0;
  while (i < text.size()) {
    if (text[i] == '/' && text[i + 1] == '*') {
      ++depth;
      i += 2;
    } else if (text[i] == '*' && text[i + 1] == '/') {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  return i;
}

// The position of the next token: white space and comments skipped.
template <class Text>
Py_ssize_t skip_blank(const Text& text, Py_ssize_t i) {
  while (i < text.size()) {
    const Py_UCS4 c = text[i];
    if (is_space(c)) {
      ++i;
    } else if (c == '-' && text[i + 1] == '-') {
      i = skip_line_comment(text, i);
    } else if (c == '/' && text[i + 1] == '*') {
      i = skip_block_comment(text, i);
    } else {
      break;
    }
  }
  return i;
}

// At an opening quote: the position after the closing one, where a doubled
// closing character stands for itself.
template <class Text>
Py_ssize_t skip_quoted(const Text& text, Py_ssize_t i, Py_UCS4 close) {
  for (++i; i < text.size(); ++i) {
    if (text[i] != close) continue;
    if (text[i + 1] != close) return i + 1;
    ++i;
  }
  return i;
}

// PostgreSQL E'...': a backslash escapes the next character, '' is a quote.
template <class Text>
Py_ssize_t skip_escape_string(const Text& text, Py_ssize_t i) {
  for (++i; i < text.size(); ++i) {
    const Py_UCS4 c = text[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'') {
      if (text[i + 1] != '\'') return i + 1;
      ++i;
    }
  }
  return i;
}

// PostgreSQL identifier characters (bytes >= 0x80 count as letters).
bool pg_word_start(Py_UCS4 c) { return is_ascii_letter(c) || c == '_' || c >= 0x80; }
bool pg_tag_char(Py_UCS4 c) { return pg_word_start(c) || is_digit(c); }
bool pg_word_char(Py_UCS4 c) { return pg_tag_char(c) || c == '$'; }

// At "$": the position after a dollar-quoted string ($$...$$ or
// $tag$...$tag$), or 0 when no such string starts here ($1 is a parameter).
template <class Text>
Py_ssize_t skip_dollar_quoted(const Text& text, Py_ssize_t start) {
  Py_ssize_t i = start + 1;
  if (text[i] != '$') {
    if (!pg_word_start(text[i])) return 0;
    while (pg_tag_char(text[i])) ++i;
    if (text[i] != '$') return 0;
  }
  const Py_ssize_t delimiter = i + 1 - start;
  for (Py_ssize_t j = i + 1; j + delimiter <= text.size(); ++j) {
    Py_ssize_t k = 0;
    while (k < delimiter && text[j + k] == text[start + k]) ++k;
    if (k == delimiter) return j + delimiter;
  }
  return text.size();
}

// T-SQL identifier characters.
bool tsql_word_start(Py_UCS4 c) { return c >= 0x80 || (kClasses[c] & kTsqlWordStart); }
bool tsql_word_char(Py_UCS4 c) { return c >= 0x80 || (kClasses[c] & kTsqlWordChar); }

template <class Text>
bool pg_creates_function_or_copies_in(const Text& sql) {
  // Where a CREATE [OR REPLACE] FUNCTION sequence has got to.
  enum { none, create, create_or, create_or_replace } state = none;
  bool statement_start = true;
  Py_ssize_t i = 0;
  while ((i = skip_blank(sql, i)) < sql.size()) {
    const Py_UCS4 c = sql[i];
    if (c == ';') {
      statement_start = true;
      state = none;
      ++i;
      continue;
    }
    if (pg_word_start(c) && !((c == 'e' || c == 'E') && sql[i + 1] == '\'')) {
      const Py_ssize_t begin = i;
      while (pg_word_char(sql[i])) ++i;
      if (statement_start && word_is(sql, begin, i, "COPY")) return true;
      if (word_is(sql, begin, i, "CREATE")) {
        state = create;
      } else if (state == create && word_is(sql, begin, i, "OR")) {
        state = create_or;
      } else if (state == create_or && word_is(sql, begin, i, "REPLACE")) {
        state = create_or_replace;
      } else if ((state == create || state == create_or_replace) &&
                 word_is(sql, begin, i, "FUNCTION")) {
        return true;
      } else {
        state = none;
      }
      statement_start = false;
      continue;
    }
    // Any other token ends a keyword sequence and the start of a statement.
    state = none;
    statement_start = false;
    if (c == 'e' || c == 'E') {
      i = skip_escape_string(sql, i + 1);
    } else if (c == '\'') {
      i = skip_quoted(sql, i, '\'');
    } else if (c == '"') {
      i = skip_quoted(sql, i, '"');
    } else if (c == '$' && skip_dollar_quoted(sql, i)) {
      i = skip_dollar_quoted(sql, i);
    } else if (is_digit(c)) {
      while (is_digit(sql[i]) || sql[i] == '.' || sql[i] == '_') ++i;
    } else {
      ++i;
    }
  }
  return false;
}

template <class Text>
bool tsql_has_top_level_order_by_in(const Text& sql) {
  int depth = 0;
  bool seen = false;             // ORDER BY in the current statement
  bool after_order = false;      // the previous token was ORDER, outside parentheses
  bool statement_ended = false;  // a ';' came; the next token starts a statement
  Py_ssize_t i = 0;
  while ((i = skip_blank(sql, i)) < sql.size()) {
    const Py_UCS4 c = sql[i];
    if (c == ';') {
      statement_ended = true;
      depth = 0;
      after_order = false;
      ++i;
      continue;
    }
    if (statement_ended) {
      statement_ended = false;
      seen = false;
    }
    if (tsql_word_start(c)) {
      const Py_ssize_t begin = i;
      while (tsql_word_char(sql[i])) ++i;
      if (depth == 0 && after_order && word_is(sql, begin, i, "BY")) seen = true;
      after_order = depth == 0 && word_is(sql, begin, i, "ORDER");
      continue;
    }
    after_order = false;
    if (c == '\'') {
      i = skip_quoted(sql, i, '\'');
    } else if (c == '"') {
      i = skip_quoted(sql, i, '"');
    } else if (c == '[') {
      i = skip_quoted(sql, i, ']');
    } else if (is_digit(c)) {
      while (is_digit(sql[i]) || sql[i] == '.') ++i;
    } else {
      if (c == '(') ++depth;
      if (c == ')' && depth > 0) --depth;
      ++i;
    }
  }
  return seen;
}

template <class Text>
bool is_unquoted_identifier_in(const Text& name) {
  bool part_start = true;
  for (Py_ssize_t i = 0; i < name.size(); ++i) {
    const Py_UCS4 c = name[i];
    if (part_start) {
      if (!Py_UNICODE_ISALPHA(c)) return false;
      part_start = false;
    } else if (c == '.') {
      part_start = true;
    } else if (!Py_UNICODE_ISALNUM(c) && c != '_' && c != '$' && c != '#') {
      return false;
    }
  }
  return !part_start;
}

template <class Text>
bool is_quotable_identifier_in(const Text& name) {
  for (Py_ssize_t i = 0; i < name.size(); ++i) {
    const Py_UCS4 c = name[i];
    if (c == ':' || c == 0) return false;
  }
  return true;
}

template <class Text>
bool is_sort_direction_in(const Text& text) {
  return word_is(text, 0, text.size(), "ASC") || word_is(text, 0, text.size(), "DESC");
}

}  // namespace

// Each scan runs on the code units of the text's own width.
bool pg_creates_function_or_copies(const TextView& sql) {
  return sql.visit([](const auto& text) { return pg_creates_function_or_copies_in(text); });
}
bool tsql_has_top_level_order_by(const TextView& sql) {
  return sql.visit([](const auto& text) { return tsql_has_top_level_order_by_in(text); });
}
bool is_unquoted_identifier(const TextView& name) {
  return name.visit([](const auto& text) { return is_unquoted_identifier_in(text); });
}
bool is_quotable_identifier(const TextView& name) {
  return name.visit([](const auto& text) { return is_quotable_identifier_in(text); });
}
bool is_sort_direction(const TextView& text) {
  return text.visit([](const auto& chars) { return is_sort_direction_in(chars); });
}

}  // namespace sqlforge
