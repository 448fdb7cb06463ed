// velkor.inference_services.values: the inference service's enumerations.
#include "frame/frame.hpp"

namespace {

using vk::Owned;

// from velkor.common.enum_ import StrEnum, auto
vk::ImportFrom from_enum_{"velkor.common.enum_", {"StrEnum", "auto"}};
// Looked up by str_enum_bases() for each class statement, so the import in module_body has to bind
// this name first.
vk::Global StrEnum_{"StrEnum"};
vk::Global auto_{"auto"};

// <name> = auto(), for each member in order.
bool auto_members(vk::ClassBody& c, std::initializer_list<const char*> names) {
  // The names are set in list order, so {"asc", "desc"} gives asc first and desc second.
  for (const char* name : names) {
    // The global is read again on each pass, as a Python class body looks up auto for each
    // assignment.
    Owned make = auto_.read();
    // Each member gets the result of its own auto() call. The first failed read, call or
    // assignment ends the loop, and the later names are not set.
    if (!make || !c.set(name, vk::call(make))) return vk::fail();
  }
  return true;
}

// class InferenceServiceLoggerType(StrEnum):
bool logger_type_body(vk::ClassBody& c) { return auto_members(c, {"external", "internal"}); }
// The body function is passed as a pointer: the members are made when module_body defines the
// class, not when this constant is built.
const vk::ClassDef logger_type{"InferenceServiceLoggerType", "InferenceServiceLoggerType",
                               "Enum class for inference service logger types\n"
                               "\n"
                               "    Attributes\n"
                               "    ----------\n"
                               "    external : str\n"
                               "        External logger type\n"
                               "    internal : str\n"
                               "        Internal logger type\n"
                               "    ",
                               logger_type_body};

// class InferenceDatabaseRecordsMatchType(StrEnum):
bool match_type_body(vk::ClassBody& c) {
  // The member names come from this list alone. The docstring below repeats them by hand, so a new
  // match type has to be added in both places.
  return auto_members(c, {"eq", "like", "gt", "lt", "gte", "lte", "ne"});
}
const vk::ClassDef match_type{"InferenceDatabaseRecordsMatchType",
                              "InferenceDatabaseRecordsMatchType",
                              "Enum class for database query match types\n"
                              "\n"
                              "    Attributes\n"
                              "    ----------\n"
                              "    eq : str\n"
                              "        Equal to\n"
                              "    like : str\n"
                              "        Pattern matching using LIKE operator\n"
                              "    gt : str\n"
                              "        Greater than\n"
                              "    lt : str\n"
                              "        Less than\n"
                              "    gte : str\n"
                              "        Greater than or equal to\n"
                              "    lte : str\n"
                              "        Less than or equal to\n"
                              "    ne : str\n"
                              "        Not equal to\n"
                              "    ",
                              match_type_body};

// class InferenceDatabaseRecordsSortOrderType(StrEnum):
bool sort_order_body(vk::ClassBody& c) { return auto_members(c, {"asc", "desc"}); }
// The two leading strings are equal because the class sits at module level, where a class's name
// and qualified name are the same.
const vk::ClassDef sort_order{"InferenceDatabaseRecordsSortOrderType",
                              "InferenceDatabaseRecordsSortOrderType",
                              "Enum class for sort order types\n"
                              "\n"
                              "    Attributes\n"
                              "    ----------\n"
                              "    asc : str\n"
                              "        Ascending order\n"
                              "    desc : str\n"
                              "        Descending order\n"
                              "    ",
                              sort_order_body};

// (StrEnum,), read from the module globals at the class statement.
Owned str_enum_bases() {
  // Owned keeps the class alive while the tuple is built. PyTuple_Pack then takes a reference of
  // its own, so base can be released on return.
  Owned base = StrEnum_.read();
  // A failed read gives an empty Owned, which goes to m.def in place of the bases.
  return base ? vk::steal(PyTuple_Pack(1, base.get())) : Owned();
}

bool module_body(vk::Module& m) {
  // This has to come first: the class bodies read auto and the bases read StrEnum from the globals
  // that it fills.
  if (!m.bind(from_enum_)) return vk::fail();
  // The bases are built anew for each class, so each definition makes its own lookup of StrEnum.
  if (!m.def(logger_type, str_enum_bases())) return vk::fail();
  if (!m.def(match_type, str_enum_bases())) return vk::fail();
  if (!m.def(sort_order, str_enum_bases())) return vk::fail();
  return true;
}

}  // namespace

// Ties module_body to the dotted name under which Python imports the module.
VELKOR_MODULE(values, "velkor.inference_services.values", module_body)
