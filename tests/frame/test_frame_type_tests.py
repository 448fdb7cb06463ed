"""What annotations demand of arguments and results: `int` converts like int(),
builtin types and their typing aliases demand the exact type."""

import decimal
import re

import pytest

from velkor import _frametest as t
from velkor import _frametest_other_rule as other
from velkor.common.enum_ import StrEnum


def shown(value):
    """repr(value) without addresses, for test ids: each xdist worker collects
    the tests, and the ids must agree."""
    return re.sub(r" at 0x[0-9a-f]+", "", repr(value))


class S(str):
    pass


class L(list):
    pass


class D(dict):
    pass


class T(tuple):
    pass


class IntSub(int):
    pass


class Index:
    def __init__(self, value=7):
        self.value = value
        self.calls = 0

    def __index__(self):
        self.calls += 1
        return self.value


def int_error(value):
    """What int(value) raises: the interpreter's own text, which differs
    between versions."""
    try:
        int(value)
    except Exception as exc:
        return str(exc)
    raise AssertionError(f"int({value!r}) raised nothing")


def message(param, expected, value):
    got = type(value).__name__
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


# --- int parameters


@pytest.mark.parametrize(
    "value, expected",
    [
        (2.9, 2),
        (-2.9, -2),
        (True, 1),
        (IntSub(5), 5),  # int subclasses become exact ints under either exact-type rule
        (Index(7), 7),
        (decimal.Decimal("2.5"), 2),
        (10**30, 10**30),
    ],
    ids=shown,
)
@pytest.mark.parametrize("module", [t, other], ids=["normal", "other_rule"])
def test_int_parameter_converts(module, value, expected):
    result = module.to_int(value)
    assert result == expected and type(result) is int


def test_exact_int_is_passed_through():
    value = 10**30
    assert t.to_int(value) is value


@pytest.mark.parametrize(
    "value, error, text",
    [
        ("2", TypeError, message("value", "int", "2")),
        (None, TypeError, message("value", "int", None)),
        (b"2", TypeError, message("value", "int", b"2")),
        # Errors of the conversion itself come through unchanged.
        (float("nan"), ValueError, "cannot convert float NaN to integer"),
        (float("inf"), OverflowError, "cannot convert float infinity to integer"),
        (1j, TypeError, "int() argument must be a string, a bytes-like object or a real number, "
                        "not 'complex'"),
        (Index("x"), TypeError, int_error(Index("x"))),
    ],
    ids=shown,
)
def test_int_parameter_rejects(value, error, text):
    with pytest.raises(error) as info:
        t.to_int(value)
    assert str(info.value) == text


def test_none_passes_only_an_optional_int():
    assert t.defaults(1, d=None) == (1, 2, "c", None)
    assert t.defaults(1, d=2.5) == (1, 2, "c", 2)
    with pytest.raises(TypeError) as info:
        t.defaults(1, b=None)
    assert str(info.value) == message("b", "int", None)


# --- exact builtin types

# (call(module, value), parameter, expected type, a subclass value, index of the
#  argument in the tuple the call returns, or None when it returns something else)
EXACT_CASES = [
    pytest.param(lambda m, v: (m.echo_str(None, v),), "s", "str", S("x"), 0, id="str"),
    pytest.param(lambda m, v: m.containers(v, {}, (), None), "l", "list", L([1]), 0, id="List"),
    pytest.param(lambda m, v: m.containers([], v, (), None), "d", "dict", D(a=1), 1, id="Dict"),
    pytest.param(lambda m, v: m.containers([], {}, v, None), "t", "tuple", T((1,)), 2, id="Tuple"),
    pytest.param(lambda m, v: m.containers([], {}, (), v), "o", "list", L(), 3, id="Optional"),
    pytest.param(lambda m, v: m.build_probe(v), "bases", "tuple", T(), None, id="tuple"),
]


@pytest.mark.parametrize("call, param, expected, subclass_value, position", EXACT_CASES)
def test_exact_type_passes(call, param, expected, subclass_value, position):
    exact = type(subclass_value).__mro__[1](subclass_value)
    for module in (t, other):
        result = call(module, exact)
        if position is not None:
            assert result[position] is exact


@pytest.mark.parametrize("call, param, expected, subclass_value, position", EXACT_CASES)
def test_exactly_one_build_accepts_subclasses(call, param, expected, subclass_value, position):
    outcomes = []
    for module in (t, other):
        try:
            result = call(module, subclass_value)
        except TypeError as exc:
            outcomes.append(str(exc))
        else:
            if position is not None:
                assert result[position] is subclass_value
            outcomes.append(None)
    assert outcomes.count(None) == 1, outcomes
    [rejected] = [text for text in outcomes if text]
    head = message(param, expected, subclass_value) + ". "
    assert rejected.startswith(head)
    note = rejected[len(head):]
    assert "CMake option VELKOR_ACCEPT_BUILTIN_SUBCLASSES" in note


@pytest.mark.parametrize("call, param, expected, subclass_value, position", EXACT_CASES)
@pytest.mark.parametrize("module", [t, other], ids=["normal", "other_rule"])
def test_unrelated_type_is_rejected_without_note(module, call, param, expected, subclass_value,
                                                 position):
    with pytest.raises(TypeError) as info:
        call(module, 5)
    assert str(info.value) == message(param, expected, 5)


@pytest.mark.parametrize("module", [t, other], ids=["normal", "other_rule"])
def test_none_passes_only_optional(module):
    assert module.containers([], {}, (), None)[3] is None
    for args, param, expected in [
        ((None, {}, (), None), "l", "list"),
        (([], None, (), None), "d", "dict"),
        (([], {}, None, None), "t", "tuple"),
    ]:
        with pytest.raises(TypeError) as info:
            module.containers(*args)
        assert str(info.value) == message(param, expected, None)
    with pytest.raises(TypeError) as info:
        module.echo_str(1, None)
    assert str(info.value) == message("s", "str", None)
    with pytest.raises(TypeError) as info:
        module.defaults(1, c=None)  # a default of "c" does not make None acceptable
    assert str(info.value) == message("c", "str", None)


def test_conversions_come_before_exact_tests_in_parameter_order():
    gnv = StrEnum._generate_next_value_
    # name (str) fails, but start (int) is converted first and fails first.
    with pytest.raises(TypeError) as info:
        gnv(None, "1", 0, [])
    assert str(info.value) == message("start", "int", "1")
    with pytest.raises(TypeError) as info:
        gnv("x", "1", "2", [])
    assert str(info.value) == message("start", "int", "1")
    # A successful conversion has run by the time an exact test fails.
    start = Index(1)
    with pytest.raises(TypeError) as info:
        gnv(None, start, 0, [])
    assert str(info.value) == message("name", "str", None)
    assert start.calls == 1
    # Exact tests in parameter order.
    with pytest.raises(TypeError) as info:
        t.containers(1, 2, 3, 4)
    assert str(info.value) == message("l", "list", 1)
    with pytest.raises(TypeError) as info:
        t.containers([], 2, 3, 4)
    assert str(info.value) == message("d", "dict", 2)


# --- results


@pytest.mark.parametrize(
    "f, value",
    [
        (t.returns_str, "s"),
        (t.returns_str, None),
        (t.returns_dict, {"a": 1}),
        (t.returns_tuple, (1, 2)),
        (t.returns_int, 10**30),
        (t.returns_int, None),
    ],
    ids=shown,
)
def test_result_passes_unchanged(f, value):
    assert f(value) is value


@pytest.mark.parametrize(
    "value, expected", [(True, 1), (2.5, 2), (IntSub(4), 4), (Index(3), 3)], ids=shown
)
def test_int_result_converts(value, expected):
    result = t.returns_int(value)
    assert result == expected and type(result) is int


@pytest.mark.parametrize(
    "f, value, error, text",
    [
        (t.returns_str, 1, TypeError, "Expected str, got int"),
        (t.returns_str, S("x"), TypeError, "Expected str, got S"),
        (t.returns_dict, D(), TypeError, "Expected dict, got D"),
        (t.returns_tuple, [1], TypeError, "Expected tuple, got list"),
        (t.returns_int, "x", TypeError, "Expected int, got str"),
        (t.returns_int, float("nan"), ValueError, "cannot convert float NaN to integer"),
    ],
    ids=shown,
)
def test_result_rejected(f, value, error, text):
    with pytest.raises(error) as info:
        f(value)
    assert str(info.value) == text
