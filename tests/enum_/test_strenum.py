"""velkor.common.enum_: StrEnum, whose auto() members take their own names as values."""

import enum
import gc
import re
import typing

import pytest

from velkor.common import enum_
from velkor.common.enum_ import StrEnum


class MyEnum(StrEnum):
    A = enum.auto()
    B = enum.auto()
    C = enum.auto()


class Explicit(StrEnum):
    RED = "r"
    GREEN = enum_._()  # auto() after an explicit value still takes the name


class NumberName(StrEnum):
    """Members whose `name` is not a string."""

    @property
    def name(self):
        return 5


class BadName(NumberName):
    X = enum.auto()


def subclass_message(value):
    return (
        "Argument 'value' has incorrect type (expected str, got "
        f"{type(value).__name__}). "
    )


def test_auto_values_are_member_names():
    assert [m.value for m in MyEnum] == ["A", "B", "C"]
    assert MyEnum.A == "A"
    assert MyEnum("B") is MyEnum.B
    assert [m.value for m in Explicit] == ["r", "GREEN"]
    assert [m.value for m in StrEnum("Functional", "X Y")] == ["X", "Y"]


@pytest.mark.parametrize("member", [MyEnum.A, MyEnum.C, Explicit.RED])
def test_repr_str_and_format_give_the_name(member):
    assert repr(member) == str(member) == f"{member}" == "%s" % member == member.name
    assert format(member, ">5") == member.name.rjust(5)


@pytest.mark.parametrize(
    "cls, value, expected",
    [
        (MyEnum, "A", True),
        (MyEnum, "C", True),
        (MyEnum, "D", False),
        (MyEnum, "a", False),
        (Explicit, "r", True),  # values are tested, not names
        (Explicit, "RED", False),
        (Explicit, "GREEN", True),
        (StrEnum, "A", False),
    ],
)
def test_has_value(cls, value, expected):
    assert cls.has_value(value) is expected


def test_has_value_rejects_non_strings():
    for value in (None, 1, b"A"):
        with pytest.raises(TypeError) as info:
            MyEnum.has_value(value)
        assert str(info.value) == (
            f"Argument 'value' has incorrect type (expected str, got {type(value).__name__})"
        )


def test_has_value_of_a_member(subclasses_rejected):
    if subclasses_rejected:
        with pytest.raises(TypeError) as info:
            MyEnum.has_value(MyEnum.A)
        text = str(info.value)
        assert text.startswith(subclass_message(MyEnum.A))
        assert "VELKOR_ACCEPT_BUILTIN_SUBCLASSES" in text
    else:
        assert MyEnum.has_value(MyEnum.A) is True


@pytest.mark.parametrize(
    "args, expected",
    [
        (("x", 1, 0, []), "x"),
        (("x", 1.0, 0, []), "x"),
        (("x", True, 2.5, ["a", "b"]), "x"),
    ],
)
def test_generate_next_value(args, expected):
    assert StrEnum._generate_next_value_(*args) == expected


@pytest.mark.parametrize(
    "args, text",
    [
        (("x", 1, 0, ()), "Argument 'last_values' has incorrect type (expected list, got tuple)"),
        ((1, 1, 0, []), "Argument 'name' has incorrect type (expected str, got int)"),
        (("x", "1", 0, []), "Argument 'start' has incorrect type (expected int, got str)"),
        ((None, 1, 0, []), "Argument 'name' has incorrect type (expected str, got NoneType)"),
        (("x", None, 0, []), "Argument 'start' has incorrect type (expected int, got NoneType)"),
        (("x", 1, None, []), "Argument 'count' has incorrect type (expected int, got NoneType)"),
        (("x", 1, 0, None),
         "Argument 'last_values' has incorrect type (expected list, got NoneType)"),
    ],
)
def test_generate_next_value_rejects(args, text):
    with pytest.raises(TypeError) as info:
        StrEnum._generate_next_value_(*args)
    assert str(info.value) == text


def test_name_that_is_not_a_string_fails_repr():
    assert BadName.X.value == "X"
    for show in (repr, str):
        with pytest.raises(TypeError) as info:
            show(BadName.X)
        assert str(info.value) == "Expected str, got int"


def test_module_globals():
    names = list(vars(enum_))
    assert names[-7:] == ["Enum", "auto", "Any", "List", "_", "StrEnum", "__test__"]
    assert enum_.Enum is enum.Enum
    assert enum_._ is enum_.auto is enum.auto
    assert (enum_.Any, enum_.List) == (typing.Any, typing.List)


def test_class_shape():
    assert StrEnum.__mro__ == (StrEnum, str, enum.Enum, object)
    assert type(StrEnum) is enum.EnumType
    assert StrEnum.__module__ == "velkor.common.enum_"
    assert StrEnum.__qualname__ == "StrEnum"
    assert list(StrEnum) == []


def test_docstrings():
    assert StrEnum.__doc__ == "\n    Mixin class for using auto()\n    "
    assert re.fullmatch(
        r"\n        Ref: https?://\S+#supported-sunder-names"
        r"\n        Used by auto to get an appropriate value for an enum member\n        ",
        StrEnum._generate_next_value_.__doc__,
    )
    assert StrEnum.__dict__["__repr__"].__doc__ is None
    assert StrEnum.__dict__["__str__"].__doc__ is None


def test_namespace_matches_the_equivalent_python_class():
    class Equivalent(str, enum.Enum):
        """
        Mixin class for using auto()
        """

        @staticmethod
        def _generate_next_value_(name, start, count, last_values):
            return name

        def __repr__(self):
            return self.name

        def __str__(self):
            return self.name

        @classmethod
        def has_value(cls, value):
            return value in cls._value2member_map_

    # 3.13's compiler records where a class of Python source starts and what
    # its methods assign on self; a class made at run time (by type(), or a
    # native module) has neither.
    compiled_only = {"__firstlineno__", "__static_attributes__"}
    assert list(StrEnum.__dict__) == [k for k in Equivalent.__dict__ if k not in compiled_only]
    methods = ["_generate_next_value_", "__repr__", "__str__", "has_value"]
    assert [k for k in StrEnum.__dict__ if k in methods] == methods


def test_has_value_follows_the_class_and_its_metaclass():
    class Meta(type(StrEnum)):
        pass

    class Shifting(StrEnum, metaclass=Meta):
        A = enum.auto()

    def check():
        for value in ["A", "Z", "M", "G"]:
            for _ in range(2):  # the second read may come from a cache
                assert Shifting.has_value(value) is (value in Shifting._value2member_map_)

    check()
    Shifting._value2member_map_ = {"Z": None}  # on the class
    check()
    Meta._value2member_map_ = property(lambda cls: {"M": None})  # a metaclass data descriptor
    check()
    del Meta._value2member_map_
    Meta.__getattribute__ = lambda cls, name: (
        {"G": None} if name == "_value2member_map_" else type.__getattribute__(cls, name)
    )
    check()


def test_has_value_keeps_the_map_it_searches_while_code_it_runs_drops_it():
    """has_value searches the class's map without a reference of its own
    while its cache holds one. A key whose __eq__ runs code that turns this
    thread's cache to another class and rebinds the map (so the class lets go
    of it) must not free the map being searched."""
    class Other(StrEnum):
        X = "x"

    armed = []

    class Key(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            if armed:
                armed.clear()
                assert Other.has_value("x")
                Tricky._value2member_map_ = {}
                gc.collect()
            return str.__eq__(self, other)

    class Tricky(StrEnum):
        A = "a"

    Tricky._value2member_map_ = {Key("a"): Tricky.A}
    assert Tricky.has_value("a")  # fills the cache with this map
    armed.append(True)
    assert Tricky.has_value("a")  # searched from the cache, then dropped meanwhile
    assert not Tricky.has_value("a")  # the empty map bound meanwhile
    assert Other.has_value("x")
