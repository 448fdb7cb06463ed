"""No memory or references leak on any path of the native functions: every
public function of enum_ and of the test module, and every error path."""

import enum
import os
import re
import sys
import typing

import pytest

from leakcheck import assert_no_leak
from velkor import _frametest as t
from velkor import _frametest_other_rule as other
from velkor.common.enum_ import StrEnum


class S(str):
    pass


class D(dict):
    pass


class Index:
    def __index__(self):
        return 3


class MyEnum(StrEnum):
    A = enum.auto()
    B = enum.auto()


class NumberName(StrEnum):
    @property
    def name(self):
        return 5


class BadName(NumberName):
    X = enum.auto()


class Meta(type):
    pass


class OtherMeta(type):
    pass


class WithMeta(metaclass=Meta):
    pass


class WithOtherMeta(metaclass=OtherMeta):
    pass


class Entries:
    def __init__(self, replacement):
        self.replacement = replacement

    def __mro_entries__(self, bases):
        return self.replacement


class Receiver:
    def receive(self, **kwargs):
        return kwargs


def python_raises():
    raise KeyError("x")


BOX = t.Box()
CHILD = t.Child()
ADDER = t.make_adder(3)
GNV = StrEnum._generate_next_value_
HAS_VALUE = StrEnum.has_value.__func__
T = typing.TypeVar("T")

# (callable, args, kwargs, expected exception, None, or "either" for a builtin
#  subclass that only one of the two builds accepts)
SUCCESS = [
    (t.echo, (1, 2), {}, None),
    (t.echo, (), {"a": 1, "b": 2}, None),
    (t.echo_str, (1, "s"), {}, None),
    (t.noargs, (), {}, None),
    (t.defaults, (1,), {}, None),
    (t.defaults, (1, 2.5, "x", Index()), {}, None),
    (t.with_kwargs, (1,), {"x": 2, "y": 3}, None),
    (t.passthrough, ("a", 1), {"x": 2, "y": 3}, None),
    (t.passthrough, ("a",), {"".join("x"): 2, "b": 3}, None),
    (t.vectorcall, (t.passthrough, ("a", 1, 2), ("x", "x")), {}, None),
    (t.passthrough_dict, (1.5,), {"x": 2}, None),
    (t.forward, (Receiver(),), {f"k{i}": i for i in range(9)}, None),
    (t.containers, ([1], {"a": 1}, (1,), None), {}, None),
    (t.returns_str, ("s",), {}, None),
    (t.returns_dict, ({},), {}, None),
    (t.returns_tuple, ((1, 2),), {}, None),
    (t.returns_int, (2.5,), {}, None),
    (t.returns_int, (True,), {}, None),
    (t.to_int, (2.9,), {}, None),
    (t.to_int, (Index(),), {}, None),
    (t.read_target, (), {}, None),
    (t.read_len, (), {}, None),
    (t.captured_repr, ([1],), {}, None),
    (t.run_import, ("json",), {}, None),
    (t.run_import, ("os.path",), {}, None),
    (t.run_import, ("os.path as",), {}, None),
    (t.run_import, ("relative",), {}, None),
    (t.run_import, ("submodule",), {}, None),
    (t.call_it, (object,), {}, None),
    (t.make_adder, (3,), {}, None),  # closure creation
    (ADDER, (4,), {}, None),
    (t.Box.echo, (BOX, 1), {}, None),
    (lambda: BOX.echo(1), (), {}, None),  # bound method through the descriptor
    (t.Child.greet, (CHILD,), {}, None),  # zero-argument super()
    (t.build_probe, ((),), {}, None),
    (t.build_probe, ((WithMeta,),), {}, None),
    (t.build_probe, ((Entries((WithMeta,)),),), {}, None),
    (t.build_probe, ((typing.Generic[T],),), {}, None),
    (t.echo.__call__, (1,), {"b": 2}, None),  # through tp_call
    (other.read_target, (), {}, None),
    (t.builtin_echo, (1, 2), {}, None),
    (t.vectorcall, (t.echo, (1, 2), ("b",)), {}, None),
    (other.echo_str, (1, S("s")), {}, "either"),
    (GNV, ("x", 1, 0, []), {}, None),
    (GNV, ("x", 1.0, 0, []), {}, None),
    (MyEnum.has_value, ("A",), {}, None),
    (MyEnum.has_value, ("D",), {}, None),
    (repr, (MyEnum.A,), {}, None),
    (str, (MyEnum.B,), {}, None),
    (StrEnum.__repr__, (MyEnum.A,), {}, None),
]

ERRORS = [
    # binding
    (StrEnum.has_value, (), {}, TypeError),
    (t.echo, (1,), {}, TypeError),
    (t.echo, (), {"b": 1}, TypeError),
    (t.echo, (1, 2, 3), {}, TypeError),
    (t.echo, (1,), {"a": 1}, TypeError),
    (t.echo, (1, 2), {"z": 3}, TypeError),
    (t.defaults, (), {}, TypeError),
    (t.defaults, (1, 2, 3, 4, 5), {}, TypeError),
    (t.with_kwargs, (1, 2), {}, TypeError),
    (t.with_kwargs, (1,), {"a": 2, "x": 3}, TypeError),
    (t.passthrough, ("a", 1), {"b": 2, "x": 3}, TypeError),
    (t.passthrough, (1,), {"x": 3}, TypeError),
    (t.passthrough_dict, ("x",), {"y": 3}, TypeError),
    (t.forward, (object(),), {"x": 3}, AttributeError),
    (t.noargs, (1,), {}, TypeError),
    (t.noargs, (), {"x": 1}, TypeError),
    (t.vectorcall, (t.echo, (1, 2), (3,)), {}, TypeError),
    (t.vectorcall, (t.with_kwargs, (1, 2, 3), ("x", 4)), {}, TypeError),
    # argument types
    (t.to_int, ("2",), {}, TypeError),
    (t.to_int, (None,), {}, TypeError),
    (t.to_int, (float("nan"),), {}, ValueError),
    (t.to_int, (float("inf"),), {}, OverflowError),
    (t.echo_str, (1, 2), {}, TypeError),
    (t.echo_str, (1, S("s")), {}, "either"),
    (t.containers, ([], {}, (), 5), {}, TypeError),
    (t.defaults, (1, "x", 5), {}, TypeError),
    (t.defaults, (1, 2, "c", 3), {"b": None}, TypeError),
    (MyEnum.has_value, (MyEnum.A,), {}, "either"),
    (MyEnum.has_value, (None,), {}, TypeError),
    (GNV, (None, 1, 0, []), {}, TypeError),
    (GNV, (None, Index(), 0, []), {}, TypeError),  # converted start, then rejected name
    (GNV, ("x", "1", 0, []), {}, TypeError),
    (GNV, ("x", 1, 0, ()), {}, TypeError),
    (t.make_adder, ("x",), {}, TypeError),
    (ADDER, ("x",), {}, TypeError),
    (t.build_probe, ([],), {}, TypeError),
    # results
    (t.returns_str, (1,), {}, TypeError),
    (t.returns_dict, (D(),), {}, TypeError),
    (t.returns_tuple, ([1],), {}, TypeError),
    (t.returns_int, ("x",), {}, TypeError),
    (t.returns_int, (float("nan"),), {}, ValueError),
    (repr, (BadName.X,), {}, TypeError),
    # imports
    (t.run_import, ("missing",), {}, ImportError),
    (t.run_import, (1,), {}, TypeError),
    # traceback entries
    (t.raise_value_error, (), {}, ValueError),
    (t.call_it, (python_raises,), {}, KeyError),
    (t.call_it, (t.raise_value_error,), {}, ValueError),
    (HAS_VALUE, (None, "x"), {}, AttributeError),
    (t.Child.greet, (5,), {}, TypeError),
    # class building
    (t.build_probe, ((Entries([WithMeta]),),), {}, TypeError),
    (t.build_probe, ((WithMeta, WithOtherMeta),), {}, TypeError),
]


def shown(value):
    # Without addresses: each xdist worker collects the tests, and the ids
    # must agree.
    try:
        return re.sub(r" at 0x[0-9a-f]+", "", repr(value))
    except TypeError:  # BadName members
        return type(value).__name__


def case_id(case):
    fn, args, kwargs, expect = case
    name = getattr(fn, "__qualname__", None) or shown(fn)
    text = ", ".join([*map(shown, args), *(f"{k}={shown(v)}" for k, v in kwargs.items())])
    return f"{name}({text})"[:80]


@pytest.mark.parametrize(
    "fn, args, kwargs, expect", SUCCESS + ERRORS, ids=[case_id(c) for c in SUCCESS + ERRORS]
)
def test_no_leak(fn, args, kwargs, expect):
    if expect == "either":
        # A builtin subclass: accepted by one build, rejected by the other.
        try:
            fn(*args, **kwargs)
            expect = None
        except TypeError:
            expect = TypeError
    assert_no_leak(fn, *args, expect=expect, **kwargs)


@pytest.fixture
def no_target():
    del t.target
    yield
    t.target = "initial"


def test_no_leak_on_name_error(no_target):
    assert_no_leak(t.read_target, expect=NameError)


def test_no_leak_when_globals_keep_changing():
    def rebind_and_read():
        t.target = object()
        t.read_target()

    try:
        assert_no_leak(rebind_and_read)
    finally:
        t.target = "initial"


# --- the helper itself

_kept = []


def leaks_an_object():
    _kept.append(object())


def leaks_a_reference(value):
    _kept.append(value)


def leaks_a_reference_to_none():
    _kept.append(None)  # the list's storage is one block: only the total counts it


measured = pytest.mark.skipif(
    os.environ.get("VELKOR_LEAKCHECK") == "run",
    reason="under valgrind the leak check only runs the calls (nox -s valgrind)")


@measured
@pytest.mark.parametrize(
    "fn, args",
    [(leaks_an_object, ()), (leaks_a_reference, (object(),))],
    ids=["object", "reference"],
)
def test_helper_catches_one_leak_per_call(fn, args):
    try:
        with pytest.raises(AssertionError, match="more"):
            assert_no_leak(fn, *args)
    finally:
        _kept.clear()


@measured
@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"),
                    reason="the total reference count needs a debug interpreter (nox -s refcount)")
@pytest.mark.skipif(sys.version_info >= (3, 12),
                    reason="from 3.12 on references to None are not counted: it is immortal")
def test_helper_catches_a_reference_leaked_to_a_shared_object():
    try:
        with pytest.raises(AssertionError, match="total reference count changed by"):
            assert_no_leak(leaks_a_reference_to_none)
    finally:
        _kept.clear()


def test_helper_requires_the_expected_error():
    with pytest.raises(AssertionError, match="did not raise"):
        assert_no_leak(t.echo, 1, 2, expect=TypeError)
    assert_no_leak(lambda: None)
