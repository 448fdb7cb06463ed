"""The native function type shared by all modules: attributes, introspection,
descriptor behaviour, pickling, closures and zero-argument super()."""

import copy
import functools
import inspect
import pickle
import pydoc
import sys
import typing
import weakref

import pytest

from velkor import _frametest, _frametest_other_rule
from velkor.common import enum_
from velkor.common.enum_ import StrEnum

FRAMETEST_CPP = "tests/frame/native/frametest.cpp"
ENUM_CPP = "src/velkor/common/enum_.cpp"
CO_VARKEYWORDS = inspect.CO_VARKEYWORDS

FUNCTION_TYPE = type(_frametest.echo)


def test_one_function_type_for_all_modules():
    holder = sys.modules["_velkor_native_types_v3"]
    assert holder.function_type is FUNCTION_TYPE
    for f in (
        enum_.StrEnum.__dict__["__repr__"],
        enum_.StrEnum.has_value.__func__,
        _frametest_other_rule.echo,
        _frametest.make_adder(1),
        _frametest.Box.echo,
    ):
        assert type(f) is FUNCTION_TYPE


def test_function_type_of_another_layout_is_refused(run_python):
    proc = run_python(
        """
        import types
        sys.modules["_velkor_native_types_v3"] = types.SimpleNamespace(function_type=int)
        try:
            import velkor.common.enum_
            print(json.dumps(None))
        except ImportError as exc:
            print(json.dumps(str(exc)))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert "_velkor_native_types_v3" in proc.result


# (function, module, name, qualname, annotations in order, __defaults__,
#  code file, co_varnames, co_argcount, co_flags has CO_VARKEYWORDS)
ATTRIBUTE_CASES = [
    pytest.param(
        _frametest.echo, "velkor._frametest", "echo", "echo", [], None,
        FRAMETEST_CPP, ("a", "b"), 2, False, id="echo",
    ),
    pytest.param(
        _frametest.noargs, "velkor._frametest", "noargs", "noargs", [("return", "None")], None,
        FRAMETEST_CPP, (), 0, False, id="noargs",
    ),
    pytest.param(
        _frametest.defaults, "velkor._frametest", "defaults", "defaults",
        [("b", "int"), ("c", "str"), ("d", "Optional[int]"),
         ("return", "Tuple[Any, int, str, Optional[int]]")],
        (2, "c", None), FRAMETEST_CPP, ("a", "b", "c", "d"), 4, False, id="defaults",
    ),
    pytest.param(
        _frametest.with_kwargs, "velkor._frametest", "with_kwargs", "with_kwargs",
        [("kwargs", "Any")], None, FRAMETEST_CPP, ("a", "kwargs"), 1, True, id="with_kwargs",
    ),
    pytest.param(
        _frametest.make_adder(1), "velkor._frametest", "adder", "make_adder.<locals>.adder",
        [("x", "int"), ("return", "int")], None, FRAMETEST_CPP, ("x",), 1, False, id="closure",
    ),
    pytest.param(
        _frametest.Box.echo, "velkor._frametest", "echo", "Box.echo", [], None,
        FRAMETEST_CPP, ("self", "a"), 2, False, id="method",
    ),
    pytest.param(
        _frametest.build_probe(()).method, "velkor._frametest", "method",
        "build_probe.<locals>.Probe.method", [], None, FRAMETEST_CPP, ("self",), 1, False,
        id="nested-class-method",
    ),
    pytest.param(
        StrEnum.__dict__["_generate_next_value_"].__func__, "velkor.common.enum_",
        "_generate_next_value_", "StrEnum._generate_next_value_",
        [("name", "str"), ("start", "int"), ("count", "int"), ("last_values", "List[Any]"),
         ("return", "str")],
        None, ENUM_CPP, ("name", "start", "count", "last_values"), 4, False,
        id="staticmethod",
    ),
    pytest.param(
        StrEnum.__dict__["__repr__"], "velkor.common.enum_", "__repr__", "StrEnum.__repr__",
        [("return", "str")], None, ENUM_CPP, ("self",), 1, False, id="dunder",
    ),
    pytest.param(
        StrEnum.has_value.__func__, "velkor.common.enum_", "has_value", "StrEnum.has_value",
        [("value", "str"), ("return", "bool")], None, ENUM_CPP, ("cls", "value"), 2, False,
        id="classmethod",
    ),
]


@pytest.mark.parametrize(
    "f, module, name, qualname, annotations, defaults, filename, varnames, argcount, varkw",
    ATTRIBUTE_CASES,
)
def test_attributes(f, module, name, qualname, annotations, defaults, filename, varnames,
                    argcount, varkw):
    assert f.__name__ == name
    assert f.__qualname__ == qualname
    assert f.__module__ == module
    assert list(f.__annotations__.items()) == annotations
    assert f.__defaults__ == defaults
    assert f.__kwdefaults__ is None
    assert f.__globals__ is sys.modules[module].__dict__
    code = f.__code__
    assert code.co_filename == filename
    assert code.co_name == name
    assert code.co_varnames == varnames
    assert code.co_argcount == argcount
    assert bool(code.co_flags & CO_VARKEYWORDS) == varkw
    assert f"{module}.{qualname}" in repr(f)


def test_docstrings():
    assert _frametest.defaults.__doc__ == "Returns its arguments as a tuple."
    assert _frametest.make_adder.__doc__ == "Returns a function that adds n."
    assert _frametest.echo.__doc__ is None
    assert StrEnum.has_value.__doc__.startswith("Check if the value is in the enum")


def test_annotations_are_per_function_object():
    first, second = _frametest.make_adder(1), _frametest.make_adder(2)
    first.__annotations__["x"] = "changed"
    assert second.__annotations__["x"] == "int"
    assert first.__annotations__ is first.__annotations__


def test_annotations_can_be_replaced_and_deleted_and_code_is_shared():
    """Both are made when first read; writing or deleting before or after
    that behaves as a plain attribute."""
    fresh, read = _frametest.make_adder(1), _frametest.make_adder(2)
    assert read.__annotations__ == {"x": "int", "return": "int"}
    for f in (fresh, read):
        f.__annotations__ = {"x": "float"}
        assert f.__annotations__ == {"x": "float"}
        del f.__annotations__
        assert f.__annotations__ is None
    assert fresh.__code__ is read.__code__ is _frametest.make_adder(3).__code__
    with pytest.raises(AttributeError):
        fresh.__code__ = read.__code__


def test_writable_dict_weakref_and_functools_wraps():
    f = _frametest.make_adder(1)
    f.tag = "t"
    assert f.__dict__ == {"tag": "t"}
    f.__dict__ = {"other": 2}
    assert f.other == 2 and not hasattr(f, "tag")
    assert weakref.ref(f)() is f

    @functools.wraps(f)
    def wrapper(*args, **kwargs):
        return f(*args, **kwargs)

    assert wrapper.__wrapped__ is f
    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__module__) == (
        "adder", "make_adder.<locals>.adder", "velkor._frametest",
    )
    assert wrapper.__doc__ is None
    assert wrapper.other == 2
    assert wrapper(2) == 3
    assert str(inspect.signature(wrapper)) == "(x: 'int') -> 'int'"

    documented = functools.wraps(_frametest.defaults)(lambda *a: None)
    assert documented.__doc__ == "Returns its arguments as a tuple."
    assert documented.__annotations__ == _frametest.defaults.__annotations__


@pytest.mark.parametrize("attr", ["__name__", "__qualname__"])
def test_names_must_stay_strings(attr):
    f = _frametest.make_adder(1)
    with pytest.raises(TypeError, match=f"{attr} must be set to a string object"):
        setattr(f, attr, 5)
    setattr(f, attr, "renamed")
    assert getattr(f, attr) == "renamed"


@pytest.mark.parametrize("change", ["del f.__module__", "f.__module__ = None", "f.__module__ = 5"])
def test_repr_survives_any_module_attribute(run_python, change):
    proc = run_python(
        f"""
        from velkor import _frametest
        f = _frametest.make_adder(1)
        {change}
        print(json.dumps(repr(f)))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert "make_adder.<locals>.adder" in proc.result


def test_descriptor_binding():
    box = _frametest.Box()
    raw = _frametest.Box.__dict__["echo"]
    assert _frametest.Box.echo is raw
    bound = box.echo
    assert bound.__self__ is box and bound.__func__ is raw
    assert box.echo("a") == "a"
    assert _frametest.Box.echo(box, "a") == "a"
    assert raw.__get__(None, _frametest.Box) is raw

    assert type(StrEnum.__dict__["_generate_next_value_"]) is staticmethod
    assert type(StrEnum.__dict__["has_value"]) is classmethod
    assert StrEnum._generate_next_value_ is StrEnum.__dict__["_generate_next_value_"].__func__
    assert StrEnum.has_value.__self__ is StrEnum


@pytest.mark.parametrize(
    "f, signature",
    [
        (_frametest.defaults,
         "(a, b: 'int' = 2, c: 'str' = 'c', d: 'Optional[int]' = None) "
         "-> 'Tuple[Any, int, str, Optional[int]]'"),
        (_frametest.with_kwargs, "(a, **kwargs: 'Any')"),
        (_frametest.echo, "(a, b)"),
        (_frametest.noargs, "() -> 'None'"),
        (_frametest.make_adder(1), "(x: 'int') -> 'int'"),
        (_frametest.Box().echo, "(a)"),
        (StrEnum._generate_next_value_,
         "(name: 'str', start: 'int', count: 'int', last_values: 'List[Any]') -> 'str'"),
        (StrEnum.has_value, "(value: 'str') -> 'bool'"),
    ],
    ids=lambda v: getattr(v, "__qualname__", None),
)
def test_signature(f, signature):
    assert str(inspect.signature(f)) == signature


def test_type_hints_resolve_in_module_globals():
    Any, Optional, Tuple, List = typing.Any, typing.Optional, typing.Tuple, typing.List
    assert typing.get_type_hints(_frametest.defaults) == {
        "b": int, "c": str, "d": Optional[int], "return": Tuple[Any, int, str, Optional[int]],
    }
    assert typing.get_type_hints(StrEnum._generate_next_value_) == {
        "name": str, "start": int, "count": int, "last_values": List[Any], "return": str,
    }


def test_help_text():
    # What pydoc shows of a Python function whose annotations are texts too
    # (its quoting of them differs between versions).
    twin = {}
    exec(
        "from __future__ import annotations\n"
        "def defaults(a, b: int = 2, c: str = 'c', d: Optional[int] = None)"
        " -> Tuple[Any, int, str, Optional[int]]:\n"
        "    'Returns its arguments as a tuple.'\n",
        twin,
    )
    expected = pydoc.render_doc(twin["defaults"], renderer=pydoc.plaintext).splitlines()[2:4]
    text = pydoc.render_doc(_frametest.defaults, renderer=pydoc.plaintext)
    assert text.splitlines()[2:4] == expected
    if sys.version_info < (3, 14):
        assert expected == [
            "defaults(a, b: 'int' = 2, c: 'str' = 'c', d: 'Optional[int]' = None) "
            "-> 'Tuple[Any, int, str, Optional[int]]'",
            "    Returns its arguments as a tuple.",
        ]


@pytest.mark.parametrize(
    "f",
    [
        _frametest.echo,
        _frametest.Box.echo,
        StrEnum.__repr__,
        StrEnum._generate_next_value_,
    ],
    ids=lambda f: f.__qualname__,
)
def test_pickles_by_reference(f):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(f, protocol)) is f
    assert copy.copy(f) is f
    assert copy.deepcopy(f) is f


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_closure_cannot_be_pickled(protocol):
    with pytest.raises((pickle.PicklingError, AttributeError), match="make_adder.<locals>.adder"):
        pickle.dumps(_frametest.make_adder(1), protocol)


def test_closures():
    add1, add10 = _frametest.make_adder(1), _frametest.make_adder(10)
    assert add1 is not add10
    assert (add1(4), add10(4)) == (5, 14)
    assert _frametest.make_adder(3)(4) == 7
    assert _frametest.make_adder(2.5)(1) == 3  # n: int converts


def test_zero_argument_super():
    assert _frametest.Child().greet() == "child+base"

    class GrandChild(_frametest.Child):
        def greet(self):
            return "grand+" + super().greet()

    assert GrandChild().greet() == "grand+child+base"
    assert _frametest.Base.__doc__ == "A base class."
