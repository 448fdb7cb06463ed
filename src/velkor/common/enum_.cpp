// velkor.common.enum_: StrEnum, whose auto() members take their own names as
// values.
#include "frame/frame.hpp"

namespace {

using vk::Args;
using vk::Function;
using vk::Owned;

// from enum import Enum, auto
vk::ImportFrom from_enum{"enum", {"Enum", "auto"}};
// from typing import Any, List
vk::ImportFrom from_typing{"typing", {"Any", "List"}};

vk::Builtin staticmethod_{"staticmethod"};
// These two read the module's globals, so from_enum must be bound before either is read.
vk::Global Enum_{"Enum"};
vk::Global auto_{"auto"};
vk::Name name_{"name"};
vk::Name value2member_map_{"_value2member_map_"};
// cls._value2member_map_, which on enumerations whose metaclass has a
// __getattr__ is otherwise a slow read.
vk::ClassAttr value2member_map_of{value2member_map_};

// class StrEnum(str, Enum):

vk::Result generate_next_value(Function&, Args a) { return vk::ref(a[0]); }

// The annotations are also tests: name must be an exact str and last_values an exact list, while
// start and count follow the int rule. Because of those two, direct_nargs_ stays -1 and every call
// goes through binding. There is no self or cls, so a[0] is the member's name.
vk::Def generate_next_value_def{
    "_generate_next_value_",
    "StrEnum._generate_next_value_",
    {vk::param("name", "str"), vk::param("start", "int"), vk::param("count", "int"),
     vk::param("last_values", "List[Any]")},
    "str",
    "\n        Ref: https://docs.python.org/3/library/enum.html#supported-sunder-names"
    "\n        Used by auto to get an appropriate value for an enum member\n        ",
    generate_next_value};

// Serves both __repr__ and __str__, so a member declared as A = "x" shows as A in both, not as its
// value.
vk::Result member_name(Function&, Args a) {
  Owned name = vk::steal(PyObject_GetAttr(a[0], name_));
  if (!name) return vk::fail();
  return name;
}

vk::Def repr_def{"__repr__", "StrEnum.__repr__", {vk::param("self")}, "str", nullptr, member_name};

vk::Def str_def{"__str__", "StrEnum.__str__", {vk::param("self")}, "str", nullptr, member_name};

// `value in` the value map, from this thread's copy of its keys when it is
// an exact dict of str keys.
vk::StrKeySet value_map_keys;

// a[0] is the class and a[1] the value, which its "str" annotation has already held to an exact
// str, as contains() requires.
vk::Result has_value(Function&, Args a) {
  // Kept in a local over both look-ups, because contains() needs its caller to keep the dict
  // alive.
  vk::Held values = value2member_map_of.hold(a[0]);
  if (!values) return vk::fail();
  int found = PyDict_CheckExact(values.get()) ? value_map_keys.contains(values, a[1]) : -1;
  // The two negative results differ: -1 from contains() means no answer and no exception, so the
  // map itself is asked; -1 from here is a real error with its exception set.
  if (found < 0) found = PySequence_Contains(values, a[1]);
  if (found < 0) return vk::fail();
  return vk::ref(found ? Py_True : Py_False);
}

vk::Def has_value_def{"has_value",
                      "StrEnum.has_value",
                      {vk::param("cls"), vk::param("value", "str")},
                      "bool",
                      "Check if the value is in the enum\n"
                      "\n"
                      "        Parameters\n"
                      "        ----------\n"
                      "        value : str\n"
                      "            The value to check\n"
                      "\n"
                      "        Returns\n"
                      "        -------\n"
                      "        bool\n"
                      "            True if the value is in the enum, False otherwise\n"
                      "\n"
                      "        Examples\n"
                      "        --------\n"
                      "        >>> from velkor.common.enum import StrEnum\n"
                      "        >>> class MyEnum(StrEnum):\n"
                      "        ...     A = auto()\n"
                      "        ...     B = auto()\n"
                      "        ...     C = auto()\n"
                      "        ...\n"
                      "        >>> MyEnum.has_value('A')\n"
                      "        True\n"
                      "        ",
                      has_value};
// The line of `def has_value` in the module's original source, which names
// its doctest in __test__.
constexpr int kHasValueSourceLine = 50;

bool str_enum_body(vk::ClassBody& c) {
  // Stops at the first definition that fails. The static wrapper matters because Enum calls
  // _generate_next_value_ with the name first; it is what gives A = auto() in a subclass the value
  // "A".
  return c.def_static(generate_next_value_def, staticmethod_.get()) && c.def(repr_def) &&
         c.def(str_def) && c.def_class(has_value_def);
}

const vk::ClassDef str_enum{"StrEnum", "StrEnum", "\n    Mixin class for using auto()\n    ",
                            str_enum_body};

bool module_body(vk::Module& m) {
  if (!m.bind(from_enum)) return vk::fail();
  if (!m.bind(from_typing)) return vk::fail();
  // _ = auto
  Owned auto_value = auto_.read();
  if (!auto_value || !m.set("_", vk::ref(auto_value))) return vk::fail();
  Owned enum_base = Enum_.read();
  if (!enum_base) return vk::fail();
  // str comes before Enum because Enum wants the mixed-in data type ahead of itself in the bases.
  // PyTuple_Pack takes its own references, so enum_base still drops the one it holds.
  Owned bases = vk::steal(PyTuple_Pack(2, &PyUnicode_Type, enum_base.get()));
  if (!m.def(str_enum, std::move(bases))) return vk::fail();
  if (!m.doctest(has_value_def, kHasValueSourceLine)) return vk::fail();
  return true;
}

}  // namespace

VELKOR_MODULE(enum_, "velkor.common.enum_", module_body)
