"""velkor.modelshim as a module: its globals, the version decision made at
import, its function objects, and how a failing import is reported."""

import inspect
import pathlib
import types
import typing

import pydantic
import pytest
from packaging.version import Version

from velkor import modelshim
from shim_models import V2

# name -> (inspect.signature text, docstring)
FUNCTIONS = {
    "model_dump": (
        "(instance: 'Any', **kwargs: 'Any') -> 'Dict[str, Any]'",
        "v1: .dict() / v2: .model_dump()",
    ),
    "model_dump_json": (
        "(instance: 'Any', **kwargs: 'Any') -> 'str'",
        "v1: .json() / v2: .model_dump_json()",
    ),
    "model_validate": (
        "(cls: 'Type[Any]', data: 'Any') -> 'Any'",
        "v1: .parse_obj() / v2: .model_validate()",
    ),
    "model_validate_json": (
        "(cls: 'Type[Any]', raw_data: 'Union[str, bytes]') -> 'Any'",
        "v1: .parse_raw() / v2: .model_validate_json()",
    ),
    "model_validate_file": (
        "(cls: 'Type[Any]', file_path: 'Union[str, Path]') -> 'Any'",
        "v1: .parse_file() / v2: json.load + model_validate",
    ),
    "get_model_fields": (
        "(model_cls: 'Any') -> 'Dict[str, Any]'",
        "v1: __fields__ / v2: model_fields",
    ),
}


def test_module_globals_in_binding_order(run_python):
    # In a fresh interpreter: tests that delete and restore a global move it.
    proc = run_python(
        "import velkor.modelshim as m\n"
        "print(json.dumps([n for n in vars(m) if not n.startswith('__') or n == '__test__']))"
    )
    assert proc.result == [
        "types",
        "Path",
        "Any",
        "Dict",
        "Tuple",
        "Type",
        "Union",
        "pydantic",
        "Version",
        "PYDANTIC_V2",
        "_noop",
        "NATIVE_FUNCTION_TYPES",
        *FUNCTIONS,
        "__test__",
    ]
    g = vars(modelshim)
    assert (g["types"], g["Path"], g["pydantic"], g["Version"]) == (
        types,
        pathlib.Path,
        pydantic,
        Version,
    )
    assert [g[n] for n in ("Any", "Dict", "Tuple", "Type", "Union")] == [
        typing.Any,
        typing.Dict,
        typing.Tuple,
        typing.Type,
        typing.Union,
    ]
    assert modelshim.__test__ == {} and modelshim.__doc__ is None


def test_pydantic_v2_follows_the_installed_version():
    assert modelshim.PYDANTIC_V2 is V2
    assert modelshim.PYDANTIC_V2 is (Version(pydantic.VERSION) >= Version("2.0.0"))


def test_native_function_types_is_the_shared_function_type():
    from velkor.common import enum_

    assert modelshim.NATIVE_FUNCTION_TYPES == (type(modelshim.model_dump),)
    function_type = modelshim.NATIVE_FUNCTION_TYPES[0]
    assert function_type is not types.FunctionType
    assert isinstance(inspect.getattr_static(enum_.StrEnum, "has_value").__func__, function_type)
    assert all(isinstance(getattr(modelshim, n), function_type) for n in [*FUNCTIONS, "_noop"])


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_objects(name):
    signature, doc = FUNCTIONS[name]
    fn = getattr(modelshim, name)
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, name, "velkor.modelshim")
    assert fn.__doc__ == doc and fn.__defaults__ is None
    assert str(inspect.signature(fn)) == signature
    assert list(fn.__annotations__)[-1] == "return"
    assert all(type(a) is str for a in fn.__annotations__.values())


def test_noop():
    noop = modelshim._noop
    assert noop() is None
    assert (noop.__qualname__, noop.__doc__, noop.__annotations__) == (
        "_noop",
        None,
        {"return": "None"},
    )
    with pytest.raises(TypeError, match=r"^_noop\(\) takes no arguments \(1 given\)$"):
        noop(1)
    with pytest.raises(TypeError, match=r"^_noop\(\) takes no keyword arguments$"):
        noop(x=1)


# Module stand-ins put in sys.modules before the import, to reach the
# version decision's other outcomes and the body's failures.
FAKE_PYDANTIC = """
import types as _types
fake = _types.ModuleType("pydantic")
{assign}
sys.modules["pydantic"] = fake
"""

FAKE_TYPES = """
import pathlib, typing, pydantic, packaging.version, types as _real
fake = _real.ModuleType("types")
vars(fake).update({{k: v for k, v in vars(_real).items() if k != "FunctionType"}})
class _Meta(type):
    def __instancecheck__(cls, obj):
        {instancecheck}
{assign}
sys.modules["types"] = fake
"""

FAKE_VERSION = """
import types as _types
class Version:
    def __init__(self, text):
        if text == {refused!r}:
            raise ValueError("refused " + text)
    def __ge__(self, other):
        raise ArithmeticError("versions do not compare")
fake = _types.ModuleType("packaging.version")
fake.Version = Version
sys.modules["packaging.version"] = fake
"""

IMPORT = """
try:
    import velkor.modelshim as m
except BaseException as exc:
    import traceback
    entries = traceback.extract_tb(exc.__traceback__)
    init = [[e.filename, e.lineno] for e in entries if e.name == "init velkor.modelshim"]
    print(json.dumps({"type": type(exc).__name__, "message": str(exc), "init": init}))
else:
    print(json.dumps({"PYDANTIC_V2": repr(m.PYDANTIC_V2),
                      "NATIVE_FUNCTION_TYPES": repr(m.NATIVE_FUNCTION_TYPES)}))
"""


@pytest.mark.parametrize(
    "version, expected",
    [
        ("2.0.0", "True"),
        ("2.14.4", "True"),
        ("3.0", "True"),
        ("2.0.0b3", "False"),  # pre-releases of 2.0.0 sort below it
        ("2.0.0rc1", "False"),
        ("1.10.27", "False"),
    ],
)
def test_version_decision(run_python, version, expected):
    proc = run_python(FAKE_PYDANTIC.format(assign=f"fake.__version__ = {version!r}") + IMPORT)
    assert proc.result == {
        "PYDANTIC_V2": expected,
        "NATIVE_FUNCTION_TYPES": "(<class 'velkor.native_function'>,)",
    }, proc.stderr


def test_a_function_type_that_admits_the_native_functions_gives_no_native_types(run_python):
    prelude = FAKE_TYPES.format(
        instancecheck="return True", assign="fake.FunctionType = _Meta('F', (), {})"
    )
    proc = run_python(prelude + IMPORT)
    assert proc.result == {"PYDANTIC_V2": repr(V2), "NATIVE_FUNCTION_TYPES": "()"}, proc.stderr


@pytest.mark.parametrize(
    "prelude, error, message, statement",
    [
        (
            'sys.modules["types"] = None',
            "ModuleNotFoundError",
            "import of types halted; None in sys.modules",
            "import_types",
        ),
        (
            'sys.modules["pathlib"] = None',
            "ModuleNotFoundError",
            "import of pathlib halted; None in sys.modules",
            "from_pathlib",
        ),
        (
            'sys.modules["typing"] = None',
            "ModuleNotFoundError",
            "import of typing halted; None in sys.modules",
            "from_typing",
        ),
        (
            'sys.modules["pydantic"] = None',
            "ModuleNotFoundError",
            "import of pydantic halted; None in sys.modules",
            "import_pydantic",
        ),
        (
            'sys.modules["packaging.version"] = None',
            "ModuleNotFoundError",
            "import of packaging.version halted; None in sys.modules",
            "from_packaging_version",
        ),
        (
            FAKE_PYDANTIC.format(assign=""),
            "AttributeError",
            "module 'pydantic' has no attribute '__version__'",
            "!text",
        ),
        (
            FAKE_PYDANTIC.format(assign="fake.__version__ = 'two point oh'"),
            "InvalidVersion",
            "Invalid version: 'two point oh'",
            "!installed",
        ),
        (FAKE_VERSION.format(refused=None), "ArithmeticError", "versions do not compare", "!flag"),
        (FAKE_VERSION.format(refused="2.0.0"), "ValueError", "refused 2.0.0", "!first_v2"),
        (
            FAKE_TYPES.format(instancecheck="return True", assign=""),
            "AttributeError",
            "module 'types' has no attribute 'FunctionType'",
            "!function_type",
        ),
        (
            FAKE_TYPES.format(
                instancecheck="raise LookupError('no verdict')",
                assign="fake.FunctionType = _Meta('F', (), {})",
            ),
            "LookupError",
            "no verdict",
            "is_function < 0",
        ),
    ],
    ids=[
        "types",
        "pathlib",
        "typing",
        "pydantic",
        "packaging",
        "no-version",
        "bad-version",
        "no-order",
        "threshold-refused",
        "no-FunctionType",
        "isinstance-fails",
    ],
)
def test_failing_import(run_python, source_line, prelude, error, message, statement):
    proc = run_python(prelude + IMPORT)
    result = proc.result
    assert result and (result["type"], result["message"]) == (error, message), proc.stderr
    [(filename, lineno)] = result["init"]
    assert filename == "src/velkor/modelshim.cpp"
    assert statement in source_line(filename, lineno)
