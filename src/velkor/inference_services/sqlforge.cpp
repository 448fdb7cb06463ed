// velkor.inference_services.sqlforge: SQL text with named bind parameters
// for reading inference records (SELECT with filters, sorting and a page
// window; a table's columns; a check of caller-written queries), one builder
// per database family, and the factory that picks one.
#include <iterator>
#include <utility>

#include "frame/frame.hpp"
#include "velkor/inference_services/sqlforge_scan.hpp"
#include "velkor/inference_services/sqlforge_text.hpp"

namespace {

using sqlforge::text_of;
using sqlforge::TextView;
using sqlforge::Writer;
using vk::Args;
using vk::Function;
using vk::Owned;

// from abc import ABC, abstractmethod
vk::ImportFrom from_abc{"abc", {"ABC", "abstractmethod"}};
// from typing import Any, Dict, Optional, Tuple, Union, List, Type
vk::ImportFrom from_typing{"typing", {"Any", "Dict", "Optional", "Tuple", "Union", "List", "Type"}};
// from velkor.inference_services.schemas import (InferenceDatabaseRecordsFilter,
//     InferenceDatabaseRecordsSorting)
vk::ImportFrom from_records{"velkor.inference_services.schemas",
                            {"InferenceDatabaseRecordsFilter", "InferenceDatabaseRecordsSorting"}};
// from velkor.common.schemas import DatabaseType
vk::ImportFrom from_common{"velkor.common.schemas", {"DatabaseType"}};
// from velkor.inference_services.schemas import InferenceDatabaseRecordsMatchType
vk::ImportFrom from_match_type{"velkor.inference_services.schemas",
                               {"InferenceDatabaseRecordsMatchType"}};

vk::Global ABC_{"ABC"};
vk::Global abstractmethod_{"abstractmethod"};
vk::Global Union_{"Union"};
vk::Global Type_{"Type"};
vk::Global DatabaseType_{"DatabaseType"};
vk::Global MatchType_{"InferenceDatabaseRecordsMatchType"};
vk::Global Sorting_{"InferenceDatabaseRecordsSorting"};
vk::Global DBQueryBuilder_{"DBQueryBuilder"};
vk::Global PostgreSQLQueryBuilder_{"PostgreSQLQueryBuilder"};
vk::Global MSSQLQueryBuilder_{"MSSQLQueryBuilder"};
vk::Global OracleQueryBuilder_{"OracleQueryBuilder"};
vk::Global TiberoQueryBuilder_{"TiberoQueryBuilder"};
vk::Global ConcreteQueryBuilder_{"ConcreteQueryBuilder"};

vk::Name identifier_quote_{"identifier_quote"};
vk::Name supports_limit_offset_{"supports_limit_offset"};
vk::Name use_ilike_{"use_ilike"};
vk::Name init_{"__init__"};
vk::Name validate_custom_query_{"validate_custom_query"};
vk::Name quote_identifier_{"quote_identifier"};
vk::Name get_operator_{"get_operator"};
vk::Name add_pagination_{"add_pagination"};
vk::Name column_name_{"column_name"};
vk::Name match_type_{"match_type"};
vk::Name match_value_{"match_value"};
vk::Name order_type_{"order_type"};
vk::Name like_{"like"};
vk::Name builders_{"_builders"};
vk::Name get_{"get"};
vk::Name double_quote_{"\""};
vk::Name open_bracket_{"["};
vk::Name close_bracket_{"]"};
vk::Name empty_{""};

Owned bool_result(bool value) { return vk::ref(value ? Py_True : Py_False); }

// Parameter names "filter_value_<n>", made once for the first few positions.
constexpr Py_ssize_t kCachedParamNames = 32;
vk::MadeOnce param_names[kCachedParamNames];

Owned param_name(Py_ssize_t position) {
  if (position >= kCachedParamNames)
    return vk::steal(PyUnicode_FromFormat("filter_value_%zd", position));
  vk::MadeOnce& cached = param_names[position];
  if (PyObject* name = cached.get()) return vk::ref(name);
  // Kept for good, and on a free-threaded build immortal: every request's
  // params dict takes a reference to the same names. (Made so before it is
  // published, while no other thread can see it; the copy of a thread that
  // loses the race to publish stays, a few bytes for good.)
  Owned made = vk::steal(PyUnicode_FromFormat("filter_value_%zd", position));
  if (made) vk::compat::keep_for_good(made.get());
  return vk::ref(cached.set(std::move(made)));
}

// --- class DBQueryBuilder(ABC)

// def __init__(self) -> None
vk::Result base_init(Function&, Args a) {
  PyObject* self = a[0];
  if (vk::set_attr(self, identifier_quote_, double_quote_) < 0) return vk::fail();
  if (vk::set_attr(self, supports_limit_offset_, Py_True) < 0) return vk::fail();
  if (vk::set_attr(self, use_ilike_, Py_False) < 0) return vk::fail();
  return vk::ref(Py_None);
}
vk::Def base_init_def{"__init__", "DBQueryBuilder.__init__", {vk::param("self")}, "None", nullptr,
                      base_init};

// def validate_custom_query(self, query: str) -> bool: an even number of
// identifier quotes (any query when there is no quote character).
vk::Result base_validate(Function&, Args a) {
  Owned quote = vk::getattr(a[0], identifier_quote_);
  if (!quote) return vk::fail();
  const int quoted = PyObject_IsTrue(quote);
  if (quoted < 0) return vk::fail();
  if (!quoted) return bool_result(true);
  const Py_ssize_t count = PyUnicode_Count(a[1], quote, 0, PY_SSIZE_T_MAX);
  if (count < 0) return vk::fail();
  return bool_result(count % 2 == 0);
}
constexpr const char kValidateDoc[] =
    "Validate if custom query is safe to execute\n"
    "\n"
    "        Parameters\n"
    "        ----------\n"
    "        query : str\n"
    "            Custom SQL query to validate\n"
    "\n"
    "        Returns\n"
    "        -------\n"
    "        bool\n"
    "            True if query is safe, False otherwise\n"
    "        ";
vk::Def base_validate_def{"validate_custom_query",
                          "DBQueryBuilder.validate_custom_query",
                          {vk::param("self"), vk::param("query", "str")},
                          "bool",
                          kValidateDoc,
                          base_validate};

// --- calls between methods

// The look-ups of the methods that build_select_query calls on self: when
// one is the function this module made from a given Def, build_select_query
// does its body's work itself (vk::Method), with the same result and, on
// failure, the same traceback.
vk::MethodAttr quote_identifier_method{quote_identifier_};
vk::MethodAttr get_operator_method{get_operator_};
vk::MethodAttr add_pagination_method{add_pagination_};

// --- def quote_identifier(self, identifier: str) -> str

// The identifier in the builder's quotes, written to `w`.
vk::InstanceAttr builder_identifier_quote{identifier_quote_, vk::Objects::long_lived};

// What build_select_query knows of the text it wrote, for SQL Server's
// window: while every piece is one it wrote itself (identifiers in '[', '"'
// or "'" quotes, which T-SQL reads as one token each, and its own words,
// operators, parameter names and checked directions), the text has a
// top-level ORDER BY exactly when it wrote one, and needs no scan.
struct SelectText {
  bool own = true;       // every piece is one of ours
  bool ordered = false;  // " ORDER BY " was written
};

// The identifier in the builder's quotes, written to `w`; `text` (when
// given) learns whether that was one T-SQL token.
bool write_quoted(Writer& w, PyObject* self, PyObject* identifier, SelectText* text = nullptr) {
  const vk::Held held = text_of(builder_identifier_quote.hold(self));
  if (!held) return vk::fail();
  PyObject* quote = held.get();
  const Py_ssize_t size = PyUnicode_GET_LENGTH(quote);
  if (size == 0) {
    // Written unquoted, so only a name that cannot be anything but a name.
    if (!sqlforge::is_unquoted_identifier(TextView(identifier))) {
      PyErr_Format(PyExc_ValueError,
                   "Invalid unquoted identifier %R: each dot-separated part must start with a "
                   "letter and hold only letters, digits, '_', '$' and '#'",
                   identifier);
      return vk::fail();
    }
    if (text) text->own = false;
    return w.str(identifier);
  }
  if (!sqlforge::is_quotable_identifier(identifier)) {
    PyErr_Format(PyExc_ValueError,
                 "Invalid quoted identifier %R: it must not hold ':' or NUL characters",
                 identifier);
    return vk::fail();
  }
  const Py_UCS4 first = PyUnicode_READ_CHAR(quote, 0);
  const bool bracket = size == 1 && first == '[';
  if (size == 1 && first < 0x80) {
    // One ASCII character, as every dialect's is: written as characters.
    const char open = static_cast<char>(first);
    const char close = bracket ? ']' : open;
    if (text && !(open == '[' || open == '"' || open == '\'')) text->own = false;
    return (w.ascii(open) && w.doubled_ascii(identifier, close) && w.ascii(close)) || vk::fail();
  }
  if (text) text->own = false;
  PyObject* close = bracket ? close_bracket_ : quote;
  if (!w.str(quote)) return vk::fail();
  if (PyUnicode_GET_LENGTH(close) == 1) {
    if (!w.doubling(identifier, PyUnicode_READ_CHAR(close, 0))) return vk::fail();
  } else {
    Owned twice = vk::steal(PyUnicode_Concat(close, close));
    Owned doubled = twice ? vk::steal(PyUnicode_Replace(identifier, close, twice, -1)) : Owned();
    if (!doubled || !w.str(doubled)) return vk::fail();
  }
  return w.str(close) || vk::fail();
}

// The bodies of quote_identifier, get_operator and add_pagination keep the
// line that their helper recorded for a failure (vk::Failure{} records none),
// so a failure has the same traceback entry whether the helper ran inside
// the method or directly for build_select_query.
vk::Result quote_identifier(Function&, Args a) {
  Writer w;
  if (!write_quoted(w, a[0], a[1])) return vk::Failure{};
  return w.finish();
}
vk::Def quote_identifier_def{"quote_identifier",
                             "DBQueryBuilder.quote_identifier",
                             {vk::param("self"), vk::param("identifier", "str")},
                             "str",
                             "Quote database identifiers",
                             quote_identifier};

// The text of self.quote_identifier(<name>), written to `w`. As in that
// call, the method is looked up before read_name() reads the argument.
template <class ReadName>
bool write_identifier(Writer& w, PyObject* self, SelectText& text, ReadName read_name) {
  vk::Method method;
  if (!method.resolve(self, quote_identifier_method)) return vk::fail();
  vk::Held name = read_name();
  if (!name) return vk::fail();
  if (method.is(quote_identifier_def) && PyUnicode_CheckExact(name.get()))
    return method.run([&] { return write_quoted(w, self, name, &text); }) || vk::fail();
  text.own = false;
  Owned quoted = text_of(method.call(self, name.get()));
  return (quoted && w.str(quoted)) || vk::fail();
}

// --- def get_operator(self, match_type: InferenceDatabaseRecordsMatchType) -> str

struct OperatorRow {
  vk::Name member;
  vk::Name op;
};
OperatorRow operator_rows[] = {
    {vk::Name{"eq"}, vk::Name{"="}},      {vk::Name{"ne"}, vk::Name{"!="}},
    {vk::Name{"gt"}, vk::Name{">"}},      {vk::Name{"lt"}, vk::Name{"<"}},
    {vk::Name{"gte"}, vk::Name{">="}},    {vk::Name{"lte"}, vk::Name{"<="}},
    {vk::Name{"like"}, vk::Name{"LIKE"}},
};
constexpr int kLikeRow = 6;
constexpr Py_ssize_t kRows = std::size(operator_rows);

// What this thread keeps of a match-type class (vk::ClassValue: while the
// class and its metaclass keep their version tags), when each member's read
// is plain (vk::plain_class_attr): a tuple of the operator table, the `like`
// member and whether comparing members runs no code (str's own ==), then
// for each row its member, its operator (the table's answer for it) and
// whether it equals `like`. A record's match type that is one of these very
// objects is then answered without a reference to it (members are shared by
// every thread, and each reference taken to one is an atomic add on its
// count on a free-threaded build) and without hashing it.
enum : Py_ssize_t { kTable, kLike, kComparable, kFirstRow, kRowSize = 3 };

Owned derive_match_types(PyObject* cls, const vk::ClassValue&, const vk::ClassValue::Entry& since) {
  Owned found[kRows];
  for (Py_ssize_t i = 0; i < kRows; ++i)
    if (!(found[i] = vk::plain_class_attr(cls, operator_rows[i].member))) return {};
  // Nothing changed the class during the look-ups. The table's hashing may
  // run code that does: the memo keeps the tags read before them, so that
  // the next read derives it again then.
  if (!since.tagged()) return {};
  Owned table = vk::steal(PyDict_New());
  Owned kept = vk::steal(PyTuple_New(kFirstRow + kRowSize * kRows));
  if (!table || !kept) return {};  // with the exception set
  for (Py_ssize_t i = 0; i < kRows; ++i) {
    if (PyDict_SetItem(table, found[i], operator_rows[i].op) < 0) {
      // An unhashable member: not kept. Whoever needs the table meets the
      // error when building it afresh; reading `like` alone does not.
      PyErr_Clear();
      return {};
    }
  }
  // Whether == with `like` is str's own, which runs no code: then its
  // answers can be kept.
  PyObject* like = found[kLikeRow].get();
  bool comparable = true;
  for (const Owned& m : found)
    comparable = comparable && PyUnicode_Check(m.get()) &&
                 Py_TYPE(m.get())->tp_richcompare == PyUnicode_Type.tp_richcompare;
  for (Py_ssize_t i = 0; i < kRows; ++i) {
    // The member's operator as the table gives it (a later row of the same
    // member wins).
    PyObject* op = PyDict_GetItemWithError(table, found[i]);
    if (!op) return PyErr_Clear(), Owned();
    const bool equal = comparable && PyUnicode_Compare(found[i], like) == 0;
    PyObject** row = &PyTuple_GET_ITEM(kept.get(), kFirstRow + kRowSize * i);
    row[1] = Py_NewRef(op);
    row[2] = vk::ref(equal ? Py_True : Py_False).release();
  }
  if (PyErr_Occurred()) return PyErr_Clear(), Owned();
  PyTuple_SET_ITEM(kept.get(), kLike, Py_NewRef(like));
  PyTuple_SET_ITEM(kept.get(), kComparable, vk::ref(comparable ? Py_True : Py_False).release());
  for (Py_ssize_t i = 0; i < kRows; ++i)
    PyTuple_SET_ITEM(kept.get(), kFirstRow + kRowSize * i, found[i].release());
  PyTuple_SET_ITEM(kept.get(), kTable, table.release());
  return kept;
}
vk::ClassValue match_types_of{derive_match_types};

// The match-type class as a read finds it now, and what this thread keeps
// of it (for the guard's scope).
class MatchTypes {
 public:
  // False with the exception set when reading the class failed.
  bool read() {
    cls_ = MatchType_.hold();
    if (!cls_) return false;
    kept_ = match_types_of.hold(cls_);
    return kept_ || !PyErr_Occurred();
  }
  // cls.like (what this thread keeps needs no reference of its own)
  vk::Held like() const {
    return kept_ ? vk::Held::alive(item(kLike)) : vk::Held(vk::getattr(cls_, like_));
  }
  // The operator table, from the members of cls as read now.
  Owned operators() const {
    if (kept_) return vk::ref(item(kTable));
    Owned table = vk::steal(PyDict_New());
    if (!table) return {};
    for (const OperatorRow& row : operator_rows) {
      Owned member = vk::getattr(cls_, row.member);
      if (!member || PyDict_SetItem(table, member, row.op) < 0) return {};
    }
    return table;
  }
  // The row of `member` among the members kept, by identity; -1 when it is
  // none of them (or null, or nothing is kept). Runs no code.
  int row(PyObject* member) const {
    if (!kept_ || !member) return -1;
    for (int i = 0; i < kRows; ++i)
      if (item(kFirstRow + kRowSize * i) == member) return i;
    return -1;
  }
  PyObject* op(int row) const { return item(kFirstRow + kRowSize * row + 1); }
  // Whether the member of `row` == like, when that runs no code; -1 otherwise.
  int equals_like(int row) const {
    if (item(kComparable) != Py_True) return -1;
    return item(kFirstRow + kRowSize * row + 2) == Py_True;
  }

 private:
  PyObject* item(Py_ssize_t i) const { return PyTuple_GET_ITEM(kept_.get(), i); }

  vk::Held cls_;
  vk::Held kept_;
};

// The operator of a match type, from the match types as they are now.
Owned lookup_operator(PyObject* match_type) {
  MatchTypes types;
  if (!types.read()) return vk::fail();
  Owned operators = types.operators();
  if (!operators) return vk::fail();
  Owned op;
  const int found = vk::dict_item(operators, match_type, op);
  if (found <= 0) {
    if (found == 0) {
      Owned key = vk::steal(PyTuple_Pack(1, match_type));
      if (key) PyErr_SetObject(PyExc_KeyError, key);
    }
    return vk::fail();
  }
  return op;
}

vk::Result get_operator(Function&, Args a) { return lookup_operator(a[1]); }
vk::Def get_operator_def{
    "get_operator",
    "DBQueryBuilder.get_operator",
    {vk::param("self"), vk::param("match_type", "InferenceDatabaseRecordsMatchType")},
    "str",
    "Get comparison operator",
    get_operator};

// --- def add_pagination(self, query: str, limit: Optional[int], offset: Optional[int]) -> str

vk::InstanceAttr builder_supports_limit_offset{supports_limit_offset_, vk::Objects::long_lived};

// " LIMIT <limit>" and " OFFSET <offset>" for those given, written to `w`,
// while the builder supports them.
bool write_limit_offset(Writer& w, PyObject* self, PyObject* limit, PyObject* offset) {
  Owned supported = builder_supports_limit_offset.read(self);
  if (!supported) return vk::fail();
  const int truth = PyObject_IsTrue(supported);
  if (truth < 0) return vk::fail();
  if (!truth) return true;
  if (limit != Py_None && !(w.lit(" LIMIT ") && w.integer(limit))) return vk::fail();
  if (offset != Py_None && !(w.lit(" OFFSET ") && w.integer(offset))) return vk::fail();
  return true;
}

vk::Result base_pagination(Function&, Args a) {
  Writer w;
  if (!w.str(a[1])) return vk::fail();
  if (!write_limit_offset(w, a[0], a[2], a[3])) return vk::Failure{};
  return w.finish();
}
#define PAGINATION_PARAMS                                                              \
  {                                                                                    \
    vk::param("self"), vk::param("query", "str"), vk::param("limit", "Optional[int]"), \
        vk::param("offset", "Optional[int]")                                           \
  }
vk::Def base_pagination_def{"add_pagination",         "DBQueryBuilder.add_pagination",
                            PAGINATION_PARAMS,        "str",
                            "Add pagination clauses", base_pagination};

// def build_schema_query(self, table_name: str) -> str (abstract)
vk::Result base_schema_query(Function&, Args) {
  PyErr_SetString(PyExc_NotImplementedError, "Subclass must implement build_schema_query");
  return vk::fail();
}
vk::Def base_schema_query_def{"build_schema_query",
                              "DBQueryBuilder.build_schema_query",
                              {vk::param("self"), vk::param("table_name", "str")},
                              "str",
                              "Build query to fetch table schema information",
                              base_schema_query};

// --- what the dialects share

// super().__init__() from a method made with the class cell: what super()
// finds is called without a super object when it is known
// (vk::SuperAttr; DBQueryBuilder.__init__'s body then runs directly).
vk::SuperAttr super_init_attr{init_};

bool super_init(Function& fn, PyObject* self) {
  PyObject* cls = PyCell_GET(fn.closure_item(0).get());
  if (Owned found = cls ? super_init_attr.read(cls, self) : Owned())
    return vk::call_unbound(found, self) != nullptr;
  Owned parent = vk::super_attr(fn, self, init_);
  if (!parent) return false;
  Owned done = vk::call(parent);
  return done != nullptr;
}

// super().validate_custom_query(query), as a truth value (-1 on failure).
int super_validate(Function& fn, PyObject* self, PyObject* query) {
  Owned parent = vk::super_attr(fn, self, validate_custom_query_);
  if (!parent) return -1;
  Owned verdict = vk::call(parent, query);
  return verdict ? PyObject_IsTrue(verdict) : -1;
}

// prefix + table name as the inside of a '...' literal + suffix.
template <size_t P, size_t S>
Owned schema_query(PyObject* table_name, const char (&prefix)[P], const char (&suffix)[S]) {
  Writer w;
  if (!w.lit(prefix) || !w.doubling(table_name, '\'') || !w.lit(suffix)) return {};
  return w.finish();
}

#define INIT_PARAMS \
  { vk::param("self") }
#define VALIDATE_PARAMS \
  { vk::param("self"), vk::param("query", "str") }
#define SCHEMA_PARAMS \
  { vk::param("self"), vk::param("table_name", "str") }

// --- class PostgreSQLQueryBuilder(DBQueryBuilder)

vk::Result pg_init(Function& fn, Args a) {
  if (!super_init(fn, a[0])) return vk::fail();
  if (vk::set_attr(a[0], use_ilike_, Py_True) < 0) return vk::fail();
  return vk::ref(Py_None);
}
vk::Def pg_init_def{"__init__", "PostgreSQLQueryBuilder.__init__", INIT_PARAMS, "None", nullptr,
                    pg_init};

// Balanced double quotes; no CREATE FUNCTION, no COPY.
vk::Result pg_validate(Function& fn, Args a) {
  const int base = super_validate(fn, a[0], a[1]);
  if (base < 0) return vk::fail();
  if (!base) return bool_result(false);
  const Py_ssize_t quotes = PyUnicode_Count(a[1], double_quote_, 0, PY_SSIZE_T_MAX);
  if (quotes < 0) return vk::fail();
  if (quotes % 2) return bool_result(false);
  return bool_result(!sqlforge::pg_creates_function_or_copies(TextView(a[1])));
}
vk::Def pg_validate_def{"validate_custom_query",
                        "PostgreSQLQueryBuilder.validate_custom_query",
                        VALIDATE_PARAMS,
                        "bool",
                        "PostgreSQL specific query validation\n"
                        "\n"
                        "        Additional checks:\n"
                        "        - Balanced quotes\n"
                        "        - No function creation\n"
                        "        - No copy commands\n"
                        "        ",
                        pg_validate};

vk::Result pg_schema_query(Function&, Args a) {
  return schema_query(a[1],
                      "\n            SELECT column_name, data_type, is_nullable"
                      "\n            FROM information_schema.columns"
                      "\n            WHERE table_name = '",
                      "'\n            ORDER BY ordinal_position\n        ");
}
vk::Def pg_schema_query_def{"build_schema_query",
                            "PostgreSQLQueryBuilder.build_schema_query",
                            SCHEMA_PARAMS,
                            "str",
                            nullptr,
                            pg_schema_query};

bool pg_body(vk::ClassBody& c) {
  return c.set("__init__", c.function_with_class_cell(pg_init_def)) &&
         c.set("validate_custom_query", c.function_with_class_cell(pg_validate_def)) &&
         c.def(pg_schema_query_def);
}
const vk::ClassDef pg_builder{"PostgreSQLQueryBuilder", "PostgreSQLQueryBuilder", nullptr, pg_body};

// --- class MSSQLQueryBuilder(DBQueryBuilder)

vk::Result mssql_init(Function& fn, Args a) {
  if (!super_init(fn, a[0])) return vk::fail();
  if (vk::set_attr(a[0], identifier_quote_, open_bracket_) < 0) return vk::fail();
  return vk::ref(Py_None);
}
vk::Def mssql_init_def{"__init__", "MSSQLQueryBuilder.__init__", INIT_PARAMS, "None", nullptr,
                       mssql_init};

// As many "[" as "]".
vk::Result mssql_validate(Function& fn, Args a) {
  const int base = super_validate(fn, a[0], a[1]);
  if (base < 0) return vk::fail();
  if (!base) return bool_result(false);
  const Py_ssize_t opening = PyUnicode_Count(a[1], open_bracket_, 0, PY_SSIZE_T_MAX);
  if (opening < 0) return vk::fail();
  const Py_ssize_t closing = PyUnicode_Count(a[1], close_bracket_, 0, PY_SSIZE_T_MAX);
  if (closing < 0) return vk::fail();
  return bool_result(opening == closing);
}
vk::Def mssql_validate_def{"validate_custom_query",
                           "MSSQLQueryBuilder.validate_custom_query",
                           VALIDATE_PARAMS,
                           "bool",
                           "MSSQL specific query validation",
                           mssql_validate};

// SQL Server's own catalogue; is_nullable comes back as YES or NO. The name is
// an N'...' literal so that names outside the database's code page match.
vk::Result mssql_schema_query(Function&, Args a) {
  return schema_query(a[1],
                      "\n            SELECT COLUMN_NAME AS column_name, DATA_TYPE AS data_type,"
                      " IS_NULLABLE AS is_nullable"
                      "\n            FROM INFORMATION_SCHEMA.COLUMNS"
                      "\n            WHERE TABLE_NAME = N'",
                      "'\n            ORDER BY ORDINAL_POSITION\n        ");
}
vk::Def mssql_schema_query_def{
    "build_schema_query", "MSSQLQueryBuilder.build_schema_query", SCHEMA_PARAMS, "str", nullptr,
    mssql_schema_query};

// OFFSET ... ROWS [FETCH NEXT ... ROWS ONLY]. SQL Server takes FETCH only
// after OFFSET, and OFFSET only after ORDER BY: a missing offset is 0, and a
// query without an ORDER BY of its own gets ORDER BY (SELECT NULL), which
// keeps whatever order the server produces.
// The window written after a query; `ordered`: the query has an ORDER BY
// of its own (outside parentheses, strings, names and comments).
bool write_mssql_window(Writer& w, bool ordered, PyObject* limit, PyObject* offset) {
  if (!ordered && !w.lit(" ORDER BY (SELECT NULL)")) return vk::fail();
  if (!w.lit(" OFFSET ")) return vk::fail();
  if (!(offset == Py_None ? w.lit("0") : w.integer(offset)) || !w.lit(" ROWS")) return vk::fail();
  if (limit != Py_None && !(w.lit(" FETCH NEXT ") && w.integer(limit) && w.lit(" ROWS ONLY")))
    return vk::fail();
  return true;
}

vk::Result mssql_pagination(Function&, Args a) {
  PyObject* query = a[1];
  PyObject* limit = a[2];
  PyObject* offset = a[3];
  if (limit == Py_None && offset == Py_None) return vk::ref(query);
  Writer w;
  if (!w.str(query)) return vk::fail();
  const bool ordered = sqlforge::tsql_has_top_level_order_by(TextView(query));
  if (!write_mssql_window(w, ordered, limit, offset)) return vk::Failure{};
  return w.finish();
}
vk::Def mssql_pagination_def{"add_pagination",  "MSSQLQueryBuilder.add_pagination",
                             PAGINATION_PARAMS, "str",
                             nullptr,           mssql_pagination};

bool mssql_body(vk::ClassBody& c) {
  return c.set("__init__", c.function_with_class_cell(mssql_init_def)) &&
         c.set("validate_custom_query", c.function_with_class_cell(mssql_validate_def)) &&
         c.def(mssql_schema_query_def) && c.def(mssql_pagination_def);
}
const vk::ClassDef mssql_builder{"MSSQLQueryBuilder", "MSSQLQueryBuilder", nullptr, mssql_body};

// --- class OracleQueryBuilder(DBQueryBuilder)

vk::Result oracle_init(Function& fn, Args a) {
  if (!super_init(fn, a[0])) return vk::fail();
  if (vk::set_attr(a[0], identifier_quote_, empty_) < 0) return vk::fail();
  if (vk::set_attr(a[0], supports_limit_offset_, Py_False) < 0) return vk::fail();
  return vk::ref(Py_None);
}
vk::Def oracle_init_def{"__init__", "OracleQueryBuilder.__init__", INIT_PARAMS, "None", nullptr,
                        oracle_init};

vk::Result oracle_validate(Function& fn, Args a) {
  const int base = super_validate(fn, a[0], a[1]);
  if (base < 0) return vk::fail();
  return bool_result(base);
}
vk::Def oracle_validate_def{"validate_custom_query",
                            "OracleQueryBuilder.validate_custom_query",
                            VALIDATE_PARAMS,
                            "bool",
                            "Oracle specific query validation",
                            oracle_validate};

vk::Result oracle_schema_query(Function&, Args a) {
  return schema_query(a[1],
                      "\n            SELECT"
                      "\n                column_name,"
                      "\n                data_type,"
                      "\n                CASE"
                      "\n                    WHEN nullable = 'Y' THEN 'true'"
                      "\n                    ELSE 'false'"
                      "\n                END as is_nullable"
                      "\n            FROM all_tab_columns"
                      "\n            WHERE table_name = UPPER('",
                      "')\n            ORDER BY column_id\n        ");
}
vk::Def oracle_schema_query_def{"build_schema_query",
                                "OracleQueryBuilder.build_schema_query",
                                SCHEMA_PARAMS,
                                "str",
                                "Build query to fetch table schema information for Oracle\n"
                                "\n"
                                "        Parameters\n"
                                "        ----------\n"
                                "        table_name : str\n"
                                "            Name of the table to get schema for\n"
                                "\n"
                                "        Returns\n"
                                "        -------\n"
                                "        str\n"
                                "            SQL query to fetch schema information\n"
                                "        ",
                                oracle_schema_query};

// The query numbered by ROWNUM and cut to rnum in (offset, offset + limit]; a
// missing offset is 0 and a missing limit leaves no upper bound.
vk::Result oracle_pagination(Function&, Args a) {
  PyObject* query = a[1];
  PyObject* limit = a[2];
  Owned offset = vk::ref(a[3]);
  if (limit == Py_None && offset.get() == Py_None) return vk::ref(query);
  if (offset.get() == Py_None && !(offset = vk::steal(PyLong_FromLong(0)))) return vk::fail();
  Writer w;
  if (!w.lit("\n                SELECT * FROM (\n                    SELECT a.*, ROWNUM rnum FROM ("
             "\n                        ") ||
      !w.str(query) || !w.lit("\n                    ) a"))
    return vk::fail();
  if (limit != Py_None) {
    Owned last = vk::steal(PyNumber_Add(offset, limit));
    if (!last || !w.lit(" WHERE ROWNUM <= ") || !w.integer(last)) return vk::fail();
  }
  if (!w.lit("\n                ) WHERE rnum > ") || !w.integer(offset) || !w.lit("\n            "))
    return vk::fail();
  return w.finish();
}
vk::Def oracle_pagination_def{"add_pagination",  "OracleQueryBuilder.add_pagination",
                              PAGINATION_PARAMS, "str",
                              nullptr,           oracle_pagination};

bool oracle_body(vk::ClassBody& c) {
  return c.set("__init__", c.function_with_class_cell(oracle_init_def)) &&
         c.set("validate_custom_query", c.function_with_class_cell(oracle_validate_def)) &&
         c.def(oracle_schema_query_def) && c.def(oracle_pagination_def);
}
const vk::ClassDef oracle_builder{"OracleQueryBuilder", "OracleQueryBuilder", nullptr, oracle_body};

// --- class TiberoQueryBuilder(OracleQueryBuilder)

bool tibero_body(vk::ClassBody&) { return true; }
const vk::ClassDef tibero_builder{"TiberoQueryBuilder", "TiberoQueryBuilder",
                                  "Tibero uses Oracle-compatible syntax", tibero_body};

// --- def build_select_query(self, table: str, sorting=None, filters=None, limit=None, offset=None)

// Records of the host (pydantic models) keep their fields in their own
// __dict__, and so do builders; each read below has its own cache (filter
// and sort records are of different types).
vk::InstanceAttr filter_match_value{match_value_};
vk::InstanceAttr filter_match_type{match_type_};
vk::InstanceAttr filter_column_name{column_name_};
vk::InstanceAttr sort_column_name{column_name_};
vk::InstanceAttr sort_order_type{order_type_};
vk::InstanceAttr builder_use_ilike{use_ilike_, vk::Objects::long_lived};

// order_type.value of the sort records.
vk::EnumValue order_type_value;

// self.add_pagination(<the text in w>, limit, offset)
Owned paginate(Writer& w, const SelectText& text, PyObject* self, PyObject* limit,
               PyObject* offset) {
  vk::Method method;
  if (!method.resolve(self, add_pagination_method)) return vk::fail();
  if (method.is(base_pagination_def)) {
    if (!method.run([&] { return write_limit_offset(w, self, limit, offset); })) return vk::fail();
    return w.finish();
  }
  if (method.is(mssql_pagination_def)) {
    // SQL Server's window, written after the text: whether the text has an
    // ORDER BY of its own is known when it is all ours, and scanned for
    // otherwise.
    if (limit == Py_None && offset == Py_None) return w.finish();
    bool ordered = text.ordered;
    if (!text.own) {
      Owned query = w.finish();
      if (!query) return vk::fail();
      ordered = sqlforge::tsql_has_top_level_order_by(TextView(query));
    }
    if (!method.run([&] { return write_mssql_window(w, ordered, limit, offset); }))
      return vk::fail();
    return w.finish();
  }
  Owned query = w.finish();
  if (!query) return vk::fail();
  return method.call(self, query.get(), limit, offset);
}

// The text of self.get_operator(record.match_type), written to `w`; the
// method is looked up before the record's match type is read.
bool write_operator(Writer& w, PyObject* self, SelectText& text, PyObject* record,
                    vk::OwnDict& own) {
  vk::Method method;
  if (!method.resolve(self, get_operator_method)) return vk::fail();
  if (method.is(get_operator_def)) {
    // get_operator's body, run in place. A kept member needs no look-up:
    // its operator is the table's answer for it. (The body's read of the
    // class comes first here, the record's after: both read dicts and run
    // nothing. When the record's read is not such a read, the class is read
    // again after it, as the body does.)
    MatchTypes types;
    if (types.read()) {
      const int row = types.row(filter_match_type.peek(record, own));
      if (row >= 0) return w.str(types.op(row));
    } else {
      PyErr_Clear();  // met again below, in the body's own order
    }
    Owned match_type = filter_match_type.read(record, own);
    if (!match_type) return vk::fail();
    Owned op;
    if (!method.run([&] { return bool(op = lookup_operator(match_type)); })) return vk::fail();
    return w.str(op);
  }
  text.own = false;
  Owned match_type = filter_match_type.read(record, own);
  if (!match_type) return vk::fail();
  Owned op = text_of(method.call(self, match_type.get()));
  return (op && w.str(op)) || vk::fail();
}

// One filter's condition, "<column> <operator> :<param>"; binds its value.
// The record's own dict is opened once for all its fields.
bool write_condition(Writer& w, SelectText& text, PyObject* self, PyObject* record,
                     PyObject* params) {
  vk::OwnDict own(record);
  Owned name = param_name(PyDict_GET_SIZE(params));
  if (!name) return vk::fail();
  Owned value = filter_match_value.read(record, own);
  if (!value || PyDict_SetItem(params, name, value) < 0) return vk::fail();
  // record.match_type == InferenceDatabaseRecordsMatchType.like: kept for
  // the members themselves when their == is str's own.
  MatchTypes types;
  if (!types.read()) return vk::fail();
  const int row = types.row(filter_match_type.peek(record, own));
  int is_like = row >= 0 ? types.equals_like(row) : -1;
  if (is_like < 0) {
    const vk::Held like = types.like();
    if (!like) return vk::fail();
    Owned match_type = filter_match_type.read(record, own);
    if (!match_type) return vk::fail();
    // ==, then the truth of its result (no shortcut for the same object).
    Owned equal = vk::steal(PyObject_RichCompare(match_type, like, Py_EQ));
    if (!equal) return vk::fail();
    is_like = PyObject_IsTrue(equal);
    if (is_like < 0) return vk::fail();
  }
  const auto column_name = [&] { return filter_column_name.hold(record, own); };
  if (is_like) {
    // "%<value>%": wildcards inside the value keep their meaning.
    Owned again = text_of(filter_match_value.read(record, own));
    if (!again) return vk::fail();
    Writer pattern;
    if (!pattern.lit("%") || !pattern.str(again) || !pattern.lit("%")) return vk::fail();
    Owned pattern_text = pattern.finish();
    if (!pattern_text || PyDict_SetItem(params, name, pattern_text) < 0) return vk::fail();
    Owned use_ilike = builder_use_ilike.read(self);
    if (!use_ilike) return vk::fail();
    const int ilike = PyObject_IsTrue(use_ilike);
    if (ilike < 0) return vk::fail();
    if (!write_identifier(w, self, text, column_name)) return vk::fail();
    if (!(ilike ? w.lit(" ILIKE :") : w.lit(" LIKE :")) || !w.str(name)) return vk::fail();
    return true;
  }
  if (!write_identifier(w, self, text, column_name) || !w.lit(" ")) return vk::fail();
  if (!write_operator(w, self, text, record, own)) return vk::fail();
  return (w.lit(" :") && w.str(name)) || vk::fail();
}

// " <direction>" for a sort order's value, checked.
bool write_direction(Writer& w, PyObject* value) {
  const vk::Held held = text_of(vk::Held::alive(value));
  if (!held) return vk::fail();
  PyObject* direction = held.get();
  if (!sqlforge::is_sort_direction(TextView(direction))) {
    PyErr_Format(PyExc_ValueError, "Invalid sort direction %R: expected 'asc' or 'desc'",
                 direction);
    return vk::fail();
  }
  return (w.lit(" ") && w.str(direction)) || vk::fail();
}

// One sort record's clause, "<column> <direction>", its dict opened once.
// A member whose value this thread keeps is read without a reference to it
// (order types are shared by every thread).
bool write_order(Writer& w, SelectText& text, PyObject* self, PyObject* record) {
  vk::OwnDict own(record);
  if (!write_identifier(w, self, text, [&] { return sort_column_name.hold(record, own); }))
    return vk::fail();
  if (PyObject* member = sort_order_type.peek(record, own)) {
    vk::Held value = order_type_value.hold(member);
    return (value && write_direction(w, value)) || vk::fail();
  }
  Owned order_type = sort_order_type.read(record, own);
  if (!order_type) return vk::fail();
  vk::Held value = order_type_value.hold(order_type);
  return (value && write_direction(w, value)) || vk::fail();
}

vk::Result build_select_query(Function&, Args a) {
  PyObject* self = a[0];
  PyObject* sorting = a[2];
  PyObject* filters = a[3];
  Writer w;
  SelectText text;
  if (!w.lit("SELECT * FROM ") ||
      !write_identifier(w, self, text, [&] { return vk::Held::alive(a[1]); }))
    return vk::fail();
  Owned params = vk::steal(PyDict_New());
  if (!params) return vk::fail();

  if (filters != Py_None && PyList_GET_SIZE(filters) > 0) {
    if (!w.lit(" WHERE ")) return vk::fail();
    // The list is read afresh at each step, as a for loop over it does.
    Py_ssize_t i = 0;
    for (Owned record; (record = vk::list_item(filters, i)); ++i) {
      if (i > 0 && !w.lit(" AND ")) return vk::fail();
      if (!write_condition(w, text, self, record, params)) return vk::fail();
    }
  }

  vk::Held sorting_class = Sorting_.hold();
  if (!sorting_class) return vk::fail();
  const int single = PyObject_IsInstance(sorting, sorting_class);
  if (single < 0) return vk::fail();
  if (single) {
    text.ordered = true;
    if (!w.lit(" ORDER BY ") || !write_order(w, text, self, sorting)) return vk::fail();
  } else {
    const int any = PyObject_IsTrue(sorting);
    if (any < 0) return vk::fail();
    if (any) {
      Owned records = vk::steal(PyObject_GetIter(sorting));
      text.ordered = true;
      if (!records || !w.lit(" ORDER BY ")) return vk::fail();
      for (Py_ssize_t n = 0;; ++n) {
        Owned record = vk::steal(PyIter_Next(records));
        if (!record) {
          if (PyErr_Occurred()) return vk::fail();
          break;
        }
        if (n > 0 && !w.lit(", ")) return vk::fail();
        if (!write_order(w, text, self, record)) return vk::fail();
      }
    }
  }

  Owned query = paginate(w, text, self, a[4], a[5]);
  if (!query) return vk::fail();
  return vk::steal(PyTuple_Pack(2, query.get(), params.get()));
}
vk::Def build_select_query_def{
    "build_select_query",
    "DBQueryBuilder.build_select_query",
    {vk::param("self"), vk::param("table", "str"),
     vk::param("sorting",
               "Optional[Union[InferenceDatabaseRecordsSorting, "
               "List[InferenceDatabaseRecordsSorting]]]",
               vk::none_default),
     vk::param("filters", "Optional[List[InferenceDatabaseRecordsFilter]]", vk::none_default),
     vk::param("limit", "Optional[int]", vk::none_default),
     vk::param("offset", "Optional[int]", vk::none_default)},
    "Tuple[str, Dict[str, Any]]",
    "Common query building logic for all RDBs",
    build_select_query};

bool db_query_builder_body(vk::ClassBody& c) {
  if (!c.def(base_init_def) || !c.def(base_validate_def) || !c.def(build_select_query_def))
    return false;
  Owned abstract = abstractmethod_.read();
  if (!abstract) return false;
  Owned schema = vk::make_function(base_schema_query_def);
  if (!schema || !c.set("build_schema_query", vk::call(abstract, schema.get()))) return false;
  return c.def(quote_identifier_def) && c.def(get_operator_def) && c.def(base_pagination_def);
}
const vk::ClassDef db_query_builder{"DBQueryBuilder", "DBQueryBuilder",
                                    "Abstract base class for database-specific query builders",
                                    db_query_builder_body};

// --- ConcreteQueryBuilder, BuilderType, class DBQueryBuilderFactory

// Union[PostgreSQLQueryBuilder, OracleQueryBuilder, MSSQLQueryBuilder, TiberoQueryBuilder]
Owned concrete_union() {
  Owned union_ = Union_.read();
  if (!union_) return {};
  Owned members[] = {PostgreSQLQueryBuilder_.read(), OracleQueryBuilder_.read(),
                     MSSQLQueryBuilder_.read(), TiberoQueryBuilder_.read()};
  for (const Owned& m : members)
    if (!m) return {};
  Owned args = vk::steal(
      PyTuple_Pack(4, members[0].get(), members[1].get(), members[2].get(), members[3].get()));
  return args ? vk::steal(PyObject_GetItem(union_, args)) : Owned();
}

// Type[ConcreteQueryBuilder]
Owned builder_type() {
  Owned type = Type_.read();
  Owned concrete = type ? ConcreteQueryBuilder_.read() : Owned();
  if (!concrete) return {};
  return vk::steal(PyObject_GetItem(type, concrete));
}

// cls._builders
vk::ClassAttr builders_of{builders_};

// cls._builders.get(db_type); empty with the exception set on failure.
Owned builder_class_of(PyObject* cls, PyObject* db_type) {
  vk::Held builders = builders_of.hold(cls);
  if (!builders) return vk::fail();
  // An exact dict's get() cannot be overridden: look up directly.
  if (!PyDict_CheckExact(builders.get())) return vk::call_method(builders, get_, db_type);
  Owned builder_class;
  const int found = vk::dict_item(builders, db_type, builder_class);
  if (found < 0) return vk::fail();
  return found ? std::move(builder_class) : vk::ref(Py_None);
}

// def get_builder(cls, db_type: DatabaseType) -> ConcreteQueryBuilder
vk::Result get_builder(Function&, Args a) {
  PyObject* db_type = a[1];
  Owned builder_class = builder_class_of(a[0], db_type);
  if (!builder_class) return vk::fail();
  const int found = PyObject_IsTrue(builder_class);
  if (found < 0) return vk::fail();
  if (!found) {
    Owned text = text_of(vk::ref(db_type));
    if (text) {
      Owned message = vk::steal(PyUnicode_FromFormat("Unsupported database type: %U", text.get()));
      if (message) PyErr_SetObject(PyExc_ValueError, message);
    }
    return vk::fail();
  }
  Owned builder = vk::construct(builder_class);
  if (!builder) return vk::fail();
  return builder;
}
vk::Def get_builder_def{"get_builder",
                        "DBQueryBuilderFactory.get_builder",
                        {vk::param("cls"), vk::param("db_type", "DatabaseType")},
                        "ConcreteQueryBuilder",
                        nullptr,
                        get_builder};

// The dialect of each database type, in this order.
struct BuilderRow {
  vk::Name member;
  vk::Global* builder;
};
BuilderRow builder_rows[] = {
    {vk::Name{"postgresql"}, &PostgreSQLQueryBuilder_},
    {vk::Name{"oracle"}, &OracleQueryBuilder_},
    {vk::Name{"mssql"}, &MSSQLQueryBuilder_},
    {vk::Name{"tibero"}, &TiberoQueryBuilder_},
};

Owned builders_by_type() {
  Owned database_type = DatabaseType_.read();
  if (!database_type) return {};
  Owned builders = vk::steal(PyDict_New());
  if (!builders) return {};
  for (BuilderRow& row : builder_rows) {
    Owned key = vk::getattr(database_type, row.member);
    if (!key) return {};
    Owned builder = row.builder->read();
    if (!builder || PyDict_SetItem(builders, key, builder) < 0) return {};
  }
  return builders;
}

bool factory_body(vk::ClassBody& c) {
  Owned annotations = vk::steal(PyDict_New());
  Owned text = vk::steal(PyUnicode_FromString("Dict[DatabaseType, BuilderType]"));
  if (!annotations || !text || PyDict_SetItemString(annotations, "_builders", text) < 0)
    return false;
  return c.set("__annotations__", std::move(annotations)) &&
         c.set("_builders", builders_by_type()) &&
         c.set("ConcreteQueryBuilder", concrete_union()) && c.def_class(get_builder_def);
}
const vk::ClassDef factory{"DBQueryBuilderFactory", "DBQueryBuilderFactory",
                           "Factory for creating database-specific query builders", factory_body};

// --- the module body

// (<the module global `base`>,)
Owned bases_of(vk::Global& base) {
  Owned value = base.read();
  return value ? vk::steal(PyTuple_Pack(1, value.get())) : Owned();
}

bool module_body(vk::Module& m) {
  if (!m.bind(from_abc)) return vk::fail();
  if (!m.bind(from_typing)) return vk::fail();
  if (!m.bind(from_records)) return vk::fail();
  if (!m.bind(from_common)) return vk::fail();
  if (!m.bind(from_match_type)) return vk::fail();
  if (!m.def(db_query_builder, bases_of(ABC_))) return vk::fail();
  if (!m.def(pg_builder, bases_of(DBQueryBuilder_))) return vk::fail();
  if (!m.def(mssql_builder, bases_of(DBQueryBuilder_))) return vk::fail();
  if (!m.def(oracle_builder, bases_of(DBQueryBuilder_))) return vk::fail();
  if (!m.def(tibero_builder, bases_of(OracleQueryBuilder_))) return vk::fail();
  if (!m.set("ConcreteQueryBuilder", concrete_union())) return vk::fail();
  if (!m.set("BuilderType", builder_type())) return vk::fail();
  if (!m.def(factory, vk::steal(PyTuple_New(0)))) return vk::fail();
  return true;
}

}  // namespace

VELKOR_MODULE(sqlforge, "velkor.inference_services.sqlforge", module_body)
