"""Traceback entries of native functions: one per failing function, named
"<module>.<qualname>", pointing at the failing C++ statement."""

import sys
import traceback

import pytest

from velkor import _frametest as t
from velkor.common.enum_ import StrEnum

FRAMETEST_CPP = "tests/frame/native/frametest.cpp"


def entries(error, fn, *args, **kwargs):
    """Calls fn(*args, **kwargs), expecting `error`; returns the traceback entries
    below this helper's own frame."""
    try:
        fn(*args, **kwargs)
    except error as exc:
        tb = exc.__traceback__
    else:
        pytest.fail(f"{error.__name__} not raised")
    assert tb.tb_frame is sys._getframe()
    return traceback.extract_tb(tb.tb_next)


def test_failing_statement(source_line):
    [entry] = entries(ValueError, t.raise_value_error)
    assert (entry.name, entry.filename) == ("velkor._frametest.raise_value_error", FRAMETEST_CPP)
    assert "vk::fail()" in source_line(entry.filename, entry.lineno)
    assert "PyExc_ValueError" in source_line(entry.filename, entry.lineno - 1)


def test_failing_statement_in_enum_module(source_line):
    [entry] = entries(AttributeError, StrEnum.has_value.__func__, None, "x")
    assert entry.name == "velkor.common.enum_.StrEnum.has_value"
    assert entry.filename == "src/velkor/common/enum_.cpp"
    assert source_line(entry.filename, entry.lineno).strip() == "if (!values) return vk::fail();"


def python_callback():
    raise KeyError("from python")


def test_callee_entries_stay_below(source_line):
    call_it, callee = entries(KeyError, t.call_it, python_callback)
    assert call_it.name == "velkor._frametest.call_it"
    assert "return vk::fail();" in source_line(call_it.filename, call_it.lineno)
    assert (callee.name, callee.filename) == ("python_callback", __file__)


def test_nested_native_failures_keep_their_own_lines(source_line):
    call_it, callee = entries(ValueError, t.call_it, t.raise_value_error)
    assert [call_it.name, callee.name] == [
        "velkor._frametest.call_it",
        "velkor._frametest.raise_value_error",
    ]
    assert "callee's entries" in source_line(call_it.filename, call_it.lineno)
    assert "the failing statement" in source_line(callee.filename, callee.lineno)


@pytest.mark.parametrize(
    "fn, args, kwargs",
    [
        (t.echo, (1,), {}),
        (t.echo, (1,), {"z": 2}),
        (t.echo, (1,), {"a": 2}),
        (t.defaults, (), {}),
        (t.with_kwargs, (1, 2), {}),
        (t.noargs, (1,), {}),
        (t.noargs, (), {"x": 1}),
        (t.passthrough, ("s", 3), {"b": 1}),
        (t.passthrough, ("s", 3, 4), {"x": 1}),
    ],
    ids=["missing", "unexpected", "multiple", "too-few", "too-many", "no-args", "no-keywords",
         "pass-through-multiple", "pass-through-too-many"],
)
def test_binding_failure_adds_one_entry_at_the_definition(source_lines, fn, args, kwargs):
    [entry] = entries(TypeError, fn, *args, **kwargs)
    function = fn.__name__
    assert (entry.name, entry.filename) == (f"velkor._frametest.{function}", FRAMETEST_CPP)
    # The entry points into the function's declaration (which may span lines).
    lines = source_lines(entry.filename)
    [start] = [i for i, text in enumerate(lines, 1) if f"vk::Def {function}_def{{" in text]
    end = next(i for i in range(start, len(lines) + 1) if "};" in lines[i - 1])
    assert start <= entry.lineno <= end


def test_keywords_must_be_strings_adds_one_entry():
    [entry] = entries(TypeError, t.vectorcall, t.echo, (1, 2), (3,))
    assert entry.name == "velkor._frametest.echo"


@pytest.mark.parametrize(
    "fn, args",
    [
        (t.echo_str, (1, 2)),
        (t.containers, ([], {}, (), 5)),
        (t.build_probe, ([],)),
    ],
    ids=lambda v: getattr(v, "__name__", None),
)
def test_failed_exact_type_test_adds_no_entry(fn, args):
    assert entries(TypeError, fn, *args) == []
