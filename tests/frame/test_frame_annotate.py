"""`__annotate__` of the native functions (3.14 and later), against Python
twins whose annotations are source texts too (`from __future__ import
annotations`), through the tools that read it: functools.wraps,
annotationlib, typing, inspect and pydoc."""

from __future__ import annotations

import functools
import inspect
import sys
import typing
from typing import Any, Optional, Tuple

import pytest

from velkor import _frametest

pytestmark = pytest.mark.skipif(sys.version_info < (3, 14),
                                reason="functions have __annotate__ from Python 3.14 on")


def defaults(a, b: int = 2, c: str = "c", d: Optional[int] = None) -> Tuple[Any, int, str, Optional[int]]:
    """Returns its arguments as a tuple."""


def adder(x: int) -> int:
    pass


def echo(a, b):
    pass


# (native function, its Python twin)
TWINS = [
    pytest.param(_frametest.defaults, defaults, id="defaults"),
    pytest.param(_frametest.make_adder(1), adder, id="closure"),
    pytest.param(_frametest.echo, echo, id="not-annotated"),
]


@pytest.fixture
def annotationlib():
    return pytest.importorskip("annotationlib")


@pytest.mark.parametrize("native, twin", TWINS)
def test_every_format_gives_what_the_twin_gives(native, twin, annotationlib):
    Format = annotationlib.Format
    if twin.__annotate__ is None:  # nothing annotated
        assert native.__annotate__ is None
    else:
        for fmt in (Format.VALUE, Format.VALUE_WITH_FAKE_GLOBALS):
            assert native.__annotate__(fmt) == twin.__annotate__(fmt) == twin.__annotations__
        # The compiler's own annotate functions leave these formats to
        # annotationlib, which runs them in a made-up namespace: a native one
        # answers them itself, with the same texts.
        for fmt in (Format.FORWARDREF, Format.STRING):
            assert native.__annotate__(fmt) == twin.__annotations__
            assert (annotationlib.call_annotate_function(native.__annotate__, fmt)
                    == annotationlib.call_annotate_function(twin.__annotate__, fmt))
    for fmt in (Format.VALUE, Format.FORWARDREF, Format.STRING):
        assert (annotationlib.get_annotations(native, format=fmt)
                == annotationlib.get_annotations(twin, format=fmt))
    assert typing.get_type_hints(native, vars(typing)) == typing.get_type_hints(twin, vars(typing))
    assert str(inspect.signature(native)) == str(inspect.signature(twin))
    assert (str(inspect.signature(native, annotation_format=Format.STRING))
            == str(inspect.signature(twin, annotation_format=Format.STRING)))


def test_a_new_dict_each_call_and_one_annotate_per_function():
    f = _frametest.make_adder(1)
    assert f.__annotate__ is f.__annotate__
    assert f.__annotate__ is not _frametest.make_adder(1).__annotate__
    first = f.__annotate__(1)
    first["x"] = "changed"
    assert f.__annotate__(1) == {"x": "int", "return": "int"}
    assert f.__annotate__.__self__ is f
    assert str(inspect.signature(f.__annotate__)) == "(format, /)"


def test_functools_wraps_copies_the_annotations():
    f = _frametest.make_adder(1)

    @functools.wraps(f)
    def wrapper(*args, **kwargs):
        return f(*args, **kwargs)

    assert wrapper.__annotate__ is f.__annotate__
    assert wrapper.__annotations__ == {"x": "int", "return": "int"}


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda a: a(5), NotImplementedError, ""),
        (lambda a: a("1"), TypeError, "'>' not supported between instances of 'str' and 'int'"),
        (lambda a: a(), TypeError, None),
        (lambda a: a(1, 2), TypeError, None),
    ],
    ids=["format-beyond-string", "not-a-number", "no-format", "two-formats"],
)
def test_formats_it_does_not_take(call, error, message):
    with pytest.raises(error) as raised:
        call(_frametest.make_adder(1).__annotate__)
    with pytest.raises(error) as by_twin:
        call(adder.__annotate__)
    assert str(raised.value) == str(by_twin.value) or message is None
    if message is not None:
        assert str(raised.value) == message


def test_replacing_annotate_and_annotations_as_for_a_python_function():
    twin = adder_twin()
    twin.__annotate__ = lambda fmt: 7
    with pytest.raises(TypeError) as not_a_dict:
        twin.__annotations__
    for f in (_frametest.make_adder(1), adder_twin()):
        with pytest.raises(TypeError, match="__annotate__ must be callable or None"):
            f.__annotate__ = 5
        with pytest.raises(TypeError, match="__annotate__ cannot be deleted"):
            del f.__annotate__
        f.__annotate__ = lambda fmt: {"x": "float", "format": fmt}
        assert f.__annotations__ == {"x": "float", "format": 1}
        f.__annotate__ = None
        assert f.__annotate__ is None
        assert f.__annotations__ == {"x": "float", "format": 1}
        f.__annotations__ = {"y": "str"}
        assert f.__annotate__ is None and f.__annotations__ == {"y": "str"}
        f.__annotate__ = lambda fmt: 7
        with pytest.raises(TypeError) as raised:
            f.__annotations__
        assert str(raised.value) == str(not_a_dict.value)


def test_setting_annotations_first_leaves_annotate_none():
    f = _frametest.make_adder(1)
    f.__annotations__ = {"z": "bytes"}
    assert f.__annotate__ is None


def test_an_annotate_that_fails_leaves_annotations_unmade():
    f = _frametest.make_adder(1)

    def failing(fmt):
        raise LookupError("no annotations today")

    f.__annotate__ = failing
    with pytest.raises(LookupError, match="no annotations today"):
        f.__annotations__
    f.__annotate__ = lambda fmt: {"x": "int"}
    assert f.__annotations__ == {"x": "int"}


def test_no_leak(no_leak):
    f = _frametest.make_adder(1)
    no_leak(f.__annotate__, 1)
    no_leak(f.__annotate__, 4)
    no_leak(f.__annotate__, 5, expect=NotImplementedError)
    no_leak(f.__annotate__, "1", expect=TypeError)


def adder_twin():
    def adder(x: int) -> int:
        pass

    return adder
