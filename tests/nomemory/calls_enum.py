"""Calls of velkor.common.enum_ and velkor.inference_services.values."""

import sys
from functools import partial
from types import SimpleNamespace

from scenarios import Init, case, generator_fault

ENUM = "velkor.common.enum_"
VALUES = "velkor.inference_services.values"
VALUE_CLASSES = ("InferenceServiceLoggerType", "InferenceDatabaseRecordsMatchType",
                 "InferenceDatabaseRecordsSortOrderType")


def setup(workdir):
    from velkor.common.enum_ import StrEnum, auto
    from velkor.inference_services import values

    class Colour(StrEnum):
        red = auto()
        dark_blue = auto()

    return SimpleNamespace(StrEnum=StrEnum, Colour=Colour, values=values,
                           has_value=vars(StrEnum)["has_value"].__func__)


def _functional_api(ctx):
    # Enum's functional API asks _generate_next_value_ for every value.
    return lambda: [m.value for m in ctx.StrEnum("Shade", "light dark_grey")]


# 3.14 and 3.15 raise AttributeError for a class attribute they failed to
# store, and Enum's class creation stores each member so.
MEMBER_NOT_STORED = [
    ("AttributeError", r"type object 'Shade' has no attribute '(light|dark_grey)'",
     "type.__setattr__, for a member it failed to store (foreign_faults.py setattr)"),
] if sys.version_info[:2] in ((3, 14), (3, 15)) else []


SCENARIOS = [
    case("enum_: _generate_next_value_", ["StrEnum._generate_next_value_"],
         lambda ctx: partial(ctx.StrEnum._generate_next_value_, "dark_blue", 1, 2, ["red"])),
    case("enum_: _generate_next_value_ refusing a tuple", ["StrEnum._generate_next_value_"],
         lambda ctx: partial(ctx.StrEnum._generate_next_value_, "x", 1, 0, ())),
    case("enum_: a class made by the functional API", ["StrEnum._generate_next_value_"],
         _functional_api, converts=MEMBER_NOT_STORED,
         exempt=[("from", (11,), "the interpreter aborts in Enum's class creation under "
                  "lasting allocation failures (foreign_faults.py enum-from)"), *generator_fault()]),
    case("enum_: repr, str and format", ["StrEnum.__repr__", "StrEnum.__str__"],
         lambda ctx: lambda: (repr(ctx.Colour.red), str(ctx.Colour.dark_blue),
                              f"{ctx.Colour.red}")),
    case("enum_: has_value (function)", ["StrEnum.has_value"],
         lambda ctx: lambda: (ctx.has_value(ctx.Colour, "red"),
                              ctx.has_value(ctx.Colour, "green"))),
    case("enum_: has_value (bound)", ["StrEnum.has_value (bound)"],
         lambda ctx: partial(ctx.Colour.has_value, "dark_blue")),
    case("enum_: has_value refusing a number", ["StrEnum.has_value (bound)"],
         lambda ctx: partial(ctx.Colour.has_value, 1)),
] + [
    case(f"values: {name}._generate_next_value_", [f"{name}._generate_next_value_"],
         lambda ctx, name=name: partial(getattr(ctx.values, name)._generate_next_value_,
                                        "like", 1, 0, [])) for name in VALUE_CLASSES
] + [
    case("values: members by value, shown", ["StrEnum.__str__", "StrEnum.__repr__"],
         lambda ctx: lambda: [(str(m), repr(m)) for m in (
             ctx.values.InferenceDatabaseRecordsMatchType("like"),
             ctx.values.InferenceDatabaseRecordsSortOrderType("desc"),
             ctx.values.InferenceServiceLoggerType("external"))]),
]


def _enum_works(module):
    shade = module.StrEnum("Shade", "light dark")
    assert [m.value for m in shade] == ["light", "dark"]
    assert shade.has_value("dark") and not shade.has_value("red")
    assert (str(shade.dark), repr(shade.light)) == ("dark", "light")


def _values_works(module):
    assert module.InferenceDatabaseRecordsMatchType("gte").value == "gte"
    assert [m.value for m in module.InferenceDatabaseRecordsSortOrderType] == ["asc", "desc"]
    assert str(module.InferenceServiceLoggerType.internal) == "internal"


INIT = {
    ENUM: Init(("enum", "typing"), _enum_works, exempt=generator_fault((13,))),
    VALUES: Init((ENUM,), _values_works,
                 exempt=[("from", (11,), "the interpreter aborts in Enum's class creation under "
                          "lasting allocation failures (foreign_faults.py enum-from)"),
                         *generator_fault()]),
}
