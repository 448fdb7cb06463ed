"""Random calls of the native functions, for the property tests of this folder.

- `native_callables(module)`: every function and method that the module
  defines, found in the module itself: its module-level native functions
  and, for each class it defines, the native functions of the class body
  (classmethods and staticmethods unwrapped, and the classmethods also bound
  to their class).
- `calls(fn)`: a strategy of (args, kwargs) for `fn`, with random argument
  counts, real and bogus keyword names and values of every kind (`values`).
- `check_outcome(fn, args, kwargs)`: the call returns or raises an Exception
  with a message; anything else fails the test.

Hypothesis profiles: "velkor-fuzz" (the default, a few seconds per module)
and "velkor-fuzz-long" (VELKOR_HYPOTHESIS_PROFILE=long).
"""

import enum
import functools
import inspect
import math
import os
import types
from pathlib import PurePosixPath

import pydantic
from hypothesis import HealthCheck, assume, settings
from hypothesis import strategies as st

from velkor.modelshim import NATIVE_FUNCTION_TYPES

settings.register_profile(
    "velkor-fuzz", max_examples=20, deadline=None, suppress_health_check=[HealthCheck.too_slow]
)
settings.register_profile(
    "velkor-fuzz-long", max_examples=3000, deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
)
PROFILE = settings.get_profile(
    "velkor-fuzz-long" if os.environ.get("VELKOR_HYPOTHESIS_PROFILE") == "long" else "velkor-fuzz"
)


def fuzz_settings(share=1.0):
    """The profile's settings, with `share` of its examples (leak checks
    repeat each call thousands of times, so they take a small share)."""
    return settings(PROFILE, max_examples=max(3, int(PROFILE.max_examples * share)))


# ---------------------------------------------------------------- what to call


def native_callables(module):
    """{qualified name: callable} of everything native that `module` defines."""
    found = {}
    for name, value in vars(module).items():
        if isinstance(value, NATIVE_FUNCTION_TYPES):
            found[name] = value
        elif isinstance(value, type) and value.__module__ == module.__name__:
            for attr, member in vars(value).items():
                inner = member.__func__ if isinstance(member, (classmethod, staticmethod)) else member
                if not isinstance(inner, NATIVE_FUNCTION_TYPES):
                    continue
                found[f"{name}.{attr}"] = inner
                if isinstance(member, classmethod):
                    found[f"{name}.{attr} (bound)"] = getattr(value, attr)
    return found


# ---------------------------------------------------------------- values


class FuzzError(Exception):
    """What the hostile objects raise (always with a message)."""


def _raiser(what):
    def method(self, *args, **kwargs):
        raise FuzzError(f"{what} raised on purpose")

    return method


# One class per hostile behaviour, made once: objects of new classes made per
# example would look like leaks to the leak checks.
HOSTILE_DUNDERS = ("__str__", "__repr__", "__format__", "__eq__", "__hash__", "__index__",
                   "__int__", "__bool__", "__len__", "__iter__", "__getattr__", "__lt__")
HOSTILE_CLASSES = [type(f"Raises{d.strip('_').title()}", (), {d: _raiser(d)}) for d in HOSTILE_DUNDERS]
HOSTILE_CLASSES.append(type("RaisesEverything", (), {d: _raiser(d) for d in HOSTILE_DUNDERS}))


class Text(str):
    """A str subclass."""


class HostileText(str):
    """A str subclass whose comparisons, hash and text conversions raise."""

    __eq__ = _raiser("HostileText.__eq__")
    __hash__ = _raiser("HostileText.__hash__")
    __str__ = _raiser("HostileText.__str__")
    __format__ = _raiser("HostileText.__format__")
    __add__ = _raiser("HostileText.__add__")


class Number(int):
    """An int subclass."""


class Mapping(dict):
    """A dict subclass."""


class Items(list):
    """A list subclass."""


def _enum_members():
    from velkor.common.schemas import DatabaseType
    from velkor.inference_services.values import (
        InferenceDatabaseRecordsMatchType,
        InferenceDatabaseRecordsSortOrderType,
        InferenceServiceLoggerType,
    )
    from velkor.model_registry.values import ModelFramework

    classes = [DatabaseType, InferenceDatabaseRecordsMatchType,
               InferenceDatabaseRecordsSortOrderType, InferenceServiceLoggerType, ModelFramework]
    return [member for cls in classes for member in cls]


def _pydantic_models():
    from velkor.inference_services.schemas import (
        InferenceDatabaseRecordsFilter,
        InferenceDatabaseRecordsSorting,
    )

    return st.one_of(
        st.builds(InferenceDatabaseRecordsFilter, column_name=st.text(max_size=8),
                  match_type=st.sampled_from(["eq", "ne", "gt", "lt", "gte", "lte", "like"]),
                  match_value=st.one_of(st.integers(), st.text(max_size=8), st.none())),
        st.builds(InferenceDatabaseRecordsSorting, column_name=st.text(max_size=8),
                  order_type=st.sampled_from(["asc", "desc"])),
    )


# Text of any code point, lone surrogates and NUL included.
any_text = st.text(st.characters(exclude_categories=()), max_size=20)
# (Below the 4300 digits that str() accepts, so that a failing example prints.)
huge_ints = st.sampled_from([64, 65, 400, 4000]).map(lambda bits: 2**bits - 1).flatmap(
    lambda n: st.sampled_from([n, -n, n + 1]))


def _scalars():
    return st.one_of(
        st.none(),
        st.booleans(),
        st.integers(),
        huge_ints,
        st.floats(),
        st.sampled_from([math.nan, math.inf, -math.inf, -0.0]),
        any_text,
        st.sampled_from(["", "\x00", "\udc80", "a\x00b", "é", "中文", "$$", "'", '"', "]"]),
        st.builds(Text, any_text),
        st.builds(HostileText, any_text),
        st.builds(Number, st.integers()),
        st.binary(max_size=20),
        st.sampled_from(_enum_members()),
        st.builds(lambda cls: cls(), st.sampled_from(HOSTILE_CLASSES)),
        st.builds(PurePosixPath, st.text("ab/.", max_size=6)),
        st.sampled_from([object(), Ellipsis, NotImplemented, int, str]),
    )


def values(extra=None):
    """Values of random types; `extra`, a strategy, adds values of the
    module under test (builders, pydantic models, stand-ins, ...)."""
    leaves = _scalars() if extra is None else st.one_of(_scalars(), extra)
    return st.recursive(
        leaves,
        lambda inner: st.one_of(
            st.lists(inner, max_size=4),
            st.lists(inner, max_size=4).map(Items),
            st.tuples(inner, inner),
            st.dictionaries(st.one_of(any_text, st.integers()), inner, max_size=3),
            st.dictionaries(any_text, inner, max_size=3).map(Mapping),
            st.builds(types.SimpleNamespace, **{"value": inner, "flavors": inner,
                                                "artifact_path": inner, "info": inner}),
        ),
        max_leaves=6,
    )


def pydantic_models():
    return _pydantic_models()


# ---------------------------------------------------------------- calls

BOGUS_KEYWORDS = ["bogus", "kwargs", "self_", "é", "\udc80", "", "expect", "calls", "args"]


def parameters(fn):
    """[(name, annotation text or None)] of fn's named parameters."""
    try:
        found = inspect.signature(fn).parameters.values()
    except (TypeError, ValueError):
        return []
    return [(p.name, p.annotation if isinstance(p.annotation, str) else None)
            for p in found if p.kind is not inspect.Parameter.VAR_KEYWORD]


@functools.cache  # building strategies is slow
def fitting(annotation, value_strategy):
    """Values that mostly pass the type test of `annotation` (so that the
    body runs), and sometimes anything."""
    text = annotation or ""
    if text == "str":
        fit = often(any_text, st.builds(Text, any_text))
    elif text in ("int", "Optional[int]"):
        fit = st.one_of(st.none(), st.integers(), huge_ints, st.floats(), st.booleans(),
                        st.builds(Number, st.integers()),
                        st.builds(lambda cls: cls(), st.sampled_from(HOSTILE_CLASSES)))
    elif text.startswith(("List[", "Optional[List[")):
        fit = st.one_of(st.none(), st.lists(value_strategy, max_size=4))
    else:
        return value_strategy
    return often(fit, value_strategy)


def often(usual, rare, percent=85):
    """`usual` in `percent` of the draws, else `rare` (st.one_of draws its
    branches alike)."""
    return st.integers(0, 99).flatmap(lambda n: usual if n < percent else rare)


@st.composite
def _calls(draw, fn, value_strategy):
    params = parameters(fn)
    names = [name for name, _ in params]
    if draw(st.integers(0, 3)):
        # Mostly every parameter once, the first ones by position and the rest by
        # keyword, with values that mostly fit: the body runs.
        count = draw(st.integers(0, len(params)))
        drawn = [draw(fitting(annotation, value_strategy)) for _, annotation in params]
        args = tuple(drawn[:count])
        kwargs = dict(zip(names[count:], drawn[count:]))
    else:
        count = draw(st.integers(0, len(names) + 2))
        args = tuple(draw(value_strategy) for _ in range(count))
        keywords = draw(st.lists(st.sampled_from(names + BOGUS_KEYWORDS), max_size=3, unique=True))
        kwargs = {name: draw(value_strategy) for name in keywords}
    if fn.__name__ == "__init__":
        # __init__ sets attributes on whatever it gets as self: never on
        # shared objects (enumeration members, classes) that other tests see.
        for value in (*args, *kwargs.values()):
            assume(not isinstance(value, (enum.Enum, type)))
    return args, kwargs


def calls(fn, value_strategy):
    """A strategy of (args, kwargs) for calling `fn`."""
    return _calls(fn, value_strategy)


# Exceptions that the same call written in Python raises without arguments:
# the interpreter's own MemoryError is bare, and pydantic's ValidationError,
# which passes through unchanged, keeps its text out of `args` (str() gives
# it). The others must have both.
NO_ARGS_ALLOWED = (MemoryError, pydantic.ValidationError)
NO_TEXT_ALLOWED = (MemoryError,)


def check_outcome(fn, args, kwargs):
    """Calls fn(*args, **kwargs): it returns, or raises an Exception that says
    something. Returns the result, or the exception."""
    try:
        return fn(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001 - every exception is judged below
        name = f"{fn.__qualname__} raised {type(exc).__name__}"
        assert exc.args or isinstance(exc, NO_ARGS_ALLOWED), f"{name} without arguments"
        assert _text(exc) or isinstance(exc, NO_TEXT_ALLOWED), f"{name} with an empty message"
        return exc


def _text(exc):
    """str(exc), or a placeholder when its argument's own repr() raises (as
    a KeyError holding a hostile key does, in Python too)."""
    try:
        return str(exc)
    except FuzzError:
        return "<its argument's repr() raised>"


def leak_checked(no_leak, fn, args, kwargs):
    """Runs the leak check on one generated call, as it behaves (returning or
    raising)."""
    outcome = check_outcome(fn, args, kwargs)
    expect = type(outcome) if isinstance(outcome, Exception) else None
    if {"expect", "calls"} & kwargs.keys():
        no_leak(lambda *a: fn(*a, **kwargs), *args, expect=expect)
    else:
        no_leak(fn, *args, expect=expect, **kwargs)
