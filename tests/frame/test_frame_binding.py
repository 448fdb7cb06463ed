"""Binding call arguments to parameters, with the interpreter's own messages."""

import functools

import pytest

from velkor import _frametest as t
from velkor.common.enum_ import StrEnum


def key(text):
    """An equal but not identical (not interned) keyword name."""
    return "".join(list(text))


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: t.echo(b=2, a=1), 2),
        (lambda: t.echo(1, b=2), 2),
        (lambda: t.echo(**{key("a"): 1, key("b"): 2}), 2),
        (lambda: t.vectorcall(t.echo, (1, 2), ("b",)), 2),
        (lambda: t.defaults(1), (1, 2, "c", None)),
        (lambda: t.defaults(1, d=5, c="x"), (1, 2, "x", 5)),
        (lambda: t.defaults(a=0, b=3), (0, 3, "c", None)),
        (lambda: t.with_kwargs(1), (1, {})),
        (lambda: t.with_kwargs(a=1, x=2, y=3), (1, {"x": 2, "y": 3})),
        # The name of the ** parameter is an ordinary extra keyword.
        (lambda: t.with_kwargs(1, kwargs=2), (1, {"kwargs": 2})),
        (lambda: t.containers(o=None, t=(), d={}, l=[]), ([], {}, (), None)),
        (lambda: t.Box().echo(a=5), 5),
        (lambda: t.noargs(), None),
        # Through tp_call (arguments as tuple and dict) and through partial.
        (lambda: t.echo.__call__(1, b=2), 2),
        (lambda: t.with_kwargs.__call__(1, x=2), (1, {"x": 2})),
        (lambda: functools.partial(t.defaults, 1, c="z")(d=3.5), (1, 2, "z", 3)),
    ],
)
def test_binds(call, expected):
    assert call() == expected


def test_kwargs_dict_is_new_on_every_call():
    passed = {"x": 1}
    first = t.with_kwargs(0, **passed)[1]
    assert first == passed and first is not passed
    first["y"] = 2
    assert t.with_kwargs(0, x=1)[1] == {"x": 1}
    assert t.with_kwargs(0)[1] is not t.with_kwargs(0)[1]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: StrEnum.has_value(), "has_value() takes exactly 2 positional arguments (1 given)"),
        (lambda: t.with_kwargs(1, 2),
         "with_kwargs() takes exactly 1 positional argument (2 given)"),
        (lambda: t.with_kwargs(x=1), "with_kwargs() takes exactly 1 positional argument (0 given)"),
        (lambda: t.defaults(), "defaults() takes at least 1 positional argument (0 given)"),
        (lambda: t.defaults(b=1), "defaults() takes at least 1 positional argument (0 given)"),
        (lambda: t.defaults(1, 2, 3, 4, 5),
         "defaults() takes at most 4 positional arguments (5 given)"),
        (lambda: t.echo(1), "echo() takes exactly 2 positional arguments (1 given)"),
        (lambda: t.echo(1, 2, 3), "echo() takes exactly 2 positional arguments (3 given)"),
        (lambda: t.Box().echo(), "echo() takes exactly 2 positional arguments (1 given)"),
        (lambda: t.make_adder(1)(), "adder() takes exactly 1 positional argument (0 given)"),
        # Missing parameters with keywords: "given" is the first unfilled position.
        (lambda: t.echo(b=1), "echo() takes exactly 2 positional arguments (0 given)"),
        (lambda: t.echo(a=1), "echo() takes exactly 2 positional arguments (1 given)"),
        (lambda: t.containers([], d={}, o=None),
         "containers() takes exactly 4 positional arguments (2 given)"),
        (lambda: t.echo(1, a=1), "echo() got multiple values for keyword argument 'a'"),
        (lambda: t.with_kwargs(1, a=2),
         "with_kwargs() got multiple values for keyword argument 'a'"),
        (lambda: t.echo(1, 2, z=3), "echo() got an unexpected keyword argument 'z'"),
        (lambda: t.echo(z=3), "echo() got an unexpected keyword argument 'z'"),
        (lambda: t.vectorcall(t.echo, (1, 2), (3,)), "echo() keywords must be strings"),
        (lambda: t.vectorcall(t.with_kwargs, (1, 2), (3,)),
         "with_kwargs() keywords must be strings"),
        (lambda: t.noargs(1), "noargs() takes no arguments (1 given)"),
        (lambda: t.noargs(x=1), "noargs() takes no keyword arguments"),
        (lambda: t.echo.__call__(1, a=2), "echo() got multiple values for keyword argument 'a'"),
        (lambda: t.vectorcall(t.echo, (1, 2), ("b", "b")),
         "echo() got multiple values for keyword argument 'b'"),
        # A pass-through **kwargs binds as a dict would.
        (lambda: t.passthrough("s", 3, b=4),
         "passthrough() got multiple values for keyword argument 'b'"),
        (lambda: t.passthrough("s", 3, a="t"),
         "passthrough() got multiple values for keyword argument 'a'"),
        (lambda: t.passthrough("s", 3, **{key("a"): "t"}),
         "passthrough() got multiple values for keyword argument 'a'"),
        (lambda: t.passthrough(x=1),
         "passthrough() takes at least 1 positional argument (0 given)"),
        (lambda: t.passthrough("s", 3, 4),
         "passthrough() takes at most 2 positional arguments (3 given)"),
        (lambda: t.vectorcall(t.passthrough, ("s", 3, 4), (5,)),
         "passthrough() keywords must be strings"),
        (lambda: t.vectorcall(t.passthrough, ("s", 3, 4, 5), ("x", 5)),
         "passthrough() keywords must be strings"),
        (lambda: t.passthrough(1, 3, x=4),
         "Argument 'a' has incorrect type (expected str, got int)"),
        (lambda: t.passthrough_dict("s", x=4),
         "Argument 'a' has incorrect type (expected int, got str)"),
    ],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
