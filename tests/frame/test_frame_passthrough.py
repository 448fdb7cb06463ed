"""Keyword pass-through: a `**kwargs` that reaches the body as the caller's
keyword names and values. Binding must not differ from a `**kwargs` dict."""

import inspect

import pytest

from velkor import _frametest as t


def key(text):
    """An equal but not identical (not interned) keyword name."""
    return "".join(list(text))


def names_values(kwargs):
    return (tuple(kwargs) or None, tuple(kwargs.values()))


# What `passthrough(a: str, b=2, **kwargs)` gives: (a, b, names or None, values).
@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: t.passthrough("s"), ("s", 2, None, ())),
        (lambda: t.passthrough("s", 3), ("s", 3, None, ())),
        (lambda: t.passthrough("s", 3, x=4, y=5), ("s", 3, ("x", "y"), (4, 5))),
        (lambda: t.passthrough("s", x=4), ("s", 2, ("x",), (4,))),
        (lambda: t.passthrough(b=3, a="s", x=4), ("s", 3, ("x",), (4,))),
        (lambda: t.passthrough("s", x=4, b=3), ("s", 3, ("x",), (4,))),
        # The name of the ** parameter is an ordinary extra keyword.
        (lambda: t.passthrough("s", 3, kwargs=1), ("s", 3, ("kwargs",), (1,))),
        # Equal names that are not the same object: still one name, one parameter.
        (lambda: t.passthrough("s", 3, **{key("x"): 1}), ("s", 3, ("x",), (1,))),
        (lambda: t.vectorcall(t.passthrough, ("s", 5), (key("b"),)), ("s", 5, None, ())),
        # A name twice (only a direct vectorcall can do that): the last value wins,
        # at the first one's place, as in a dict.
        (lambda: t.vectorcall(t.passthrough, ("s", 3, 1, 2, 9), ("x", "y", "x")),
         ("s", 3, ("x", "y"), (9, 2))),
        (lambda: t.vectorcall(t.passthrough, ("s", 3, 1, 2), ("x", key("x"))),
         ("s", 3, ("x",), (2,))),
        (lambda: t.vectorcall(t.passthrough, ("s", 3), ()), ("s", 3, None, ())),
        (lambda: t.vectorcall(t.passthrough, ("s",), ()), ("s", 2, None, ())),
        # tp_call: arguments as a tuple and a dict.
        (lambda: t.passthrough.__call__("s", 3, x=4), ("s", 3, ("x",), (4,))),
    ],
)
def test_binds(call, expected):
    assert call() == expected


def test_names_reach_the_body_as_they_came():
    names = ("x", "y")
    assert t.vectorcall(t.passthrough, ("s", 3, 1, 2), names)[2] is names


def test_dict_is_new_on_every_call():
    passed = {"x": 1}
    first = t.passthrough_dict(1, **passed)[1]
    assert first == passed and first is not passed
    first["y"] = 2
    assert t.passthrough_dict(1, x=1) == (1, {"x": 1})
    assert t.passthrough_dict(1)[1] is not t.passthrough_dict(1)[1]
    assert t.passthrough_dict(1.5, y=2, x=1) == (1, {"y": 2, "x": 1})


class Receiver:
    def receive(self, *args, **kwargs):
        return {"args": args, **kwargs}


class Bound:
    """`receive` found on the instance: the call goes through the value itself."""

    def __init__(self):
        self.receive = lambda **kwargs: {"instance": True, **kwargs}


@pytest.mark.parametrize("count", [0, 1, 6, 7, 20])
def test_forwards_keywords_in_order(count):
    kwargs = {f"k{i}": i for i in range(count)}
    result = t.forward(Receiver(), **kwargs)
    assert result == {"args": (), **kwargs}
    assert list(result)[1:] == list(kwargs)
    assert t.forward(Bound(), **kwargs) == {"instance": True, **kwargs}


def test_forward_errors_name_the_callee():
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        t.forward(type("NoKeywords", (), {"receive": lambda self: {}})(), x=1)
    with pytest.raises(AttributeError, match="receive"):
        t.forward(object())
    with pytest.raises(TypeError, match="Expected dict, got list"):
        t.forward(type("Listing", (), {"receive": lambda self: []})())


def test_introspection_is_that_of_a_kwargs_function():
    assert str(inspect.signature(t.passthrough)) == "(a: 'str', b=2, **kwargs: 'Any')"
    assert t.passthrough.__code__.co_flags & inspect.CO_VARKEYWORDS
    assert t.passthrough.__code__.co_varnames == ("a", "b", "kwargs")


@pytest.mark.parametrize("kwargs", [{}, {"x": 1}, {"x": 1, "y": 2}])
def test_forwarder_floor_passes_everything_on(kwargs):
    forwarder = t.Forwarder("receive")
    assert forwarder(Receiver(), 1, 2, **kwargs) == {"args": (1, 2), **kwargs}
    with pytest.raises(TypeError, match="needs the instance"):
        forwarder()
    assert t.Floor()(1, 2) == 2 and t.Floor()() is None
