"""Module initialisation: one module object per process, a body that runs once,
failures that leave the module importable again. Scenarios that change the
import state run in a fresh interpreter (run_python)."""

import builtins
import doctest

import pytest

from velkor import _frametest
from velkor.common import enum_


def test_import_after_removal_from_sys_modules_returns_the_same_module(run_python):
    proc = run_python(
        """
        import importlib
        import velkor.common.enum_ as first
        str_enum, test = first.StrEnum, first.__test__
        del sys.modules["velkor.common.enum_"]
        import velkor.common.enum_ as second
        reloaded = importlib.reload(second)
        print(json.dumps([second is first, reloaded is first,
                          second.StrEnum is str_enum, second.__test__ is test,
                          sys.modules["velkor.common.enum_"] is first]))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.result == [True] * 5


def test_second_module_object_cannot_be_initialised(run_python):
    proc = run_python(
        """
        import importlib.util
        name = "velkor.common.enum_"
        found = importlib.util.find_spec(name)
        m1 = importlib.util.module_from_spec(found)
        m2 = importlib.util.module_from_spec(found)
        before = name in sys.modules
        found.loader.exec_module(m1)
        inserted = sys.modules.get(name) is m1
        try:
            found.loader.exec_module(m2)
            second = None
        except RuntimeError as exc:
            second = str(exc)
        found.loader.exec_module(m1)  # the initialised module itself: quietly accepted
        print(json.dumps({"before": before, "inserted": inserted, "second": second,
                          "still": sys.modules[name] is m1,
                          "works": m1.StrEnum.has_value.__func__(m1.StrEnum, "x") is False}))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.result == {
        "before": False,
        "inserted": True,
        "second": "Module 'enum_' has already been imported. Re-initialisation is not supported.",
        "still": True,
        "works": True,
    }


INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter "
    "per process."
)


def test_second_interpreter_is_refused(run_python):
    proc = run_python(
        """
        import _xxsubinterpreters as interpreters
        import velkor.common.enum_
        iid = interpreters.create()
        try:
            interpreters.run_string(iid, "import velkor.common.enum_")
            refused = None
        except interpreters.RunFailedError as exc:
            refused = str(exc)
        print(json.dumps({"refused": refused,
                          "works": velkor.common.enum_.StrEnum.has_value("x")}))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert "ImportError" in proc.result["refused"]
    assert INTERPRETER_CHANGE in proc.result["refused"]
    assert proc.result["works"] is False


def test_first_interpreter_to_import_keeps_the_module(run_python):
    proc = run_python(
        """
        import _xxsubinterpreters as interpreters
        iid = interpreters.create()
        interpreters.run_string(iid, "import velkor._frametest")
        try:
            import velkor._frametest
            refused = None
        except ImportError as exc:
            refused = str(exc)
        print(json.dumps(refused))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.result == INTERPRETER_CHANGE


def test_version_mismatch_warns_and_fails_when_warnings_are_errors(run_python):
    proc = run_python(
        """
        import warnings
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            import velkor._frametest_old_version as mod
        warned = [[w.category.__name__, str(w.message)] for w in seen]
        del sys.modules["velkor._frametest_old_version"]
        print(json.dumps({"warned": warned, "works": mod.echo(1, 2)}))
        """
    )
    assert proc.returncode == 0, proc.stderr
    message = (
        "compile time Python version 3.10 of module 'velkor._frametest_old_version' "
        "does not match runtime version 3.11"
    )
    assert proc.result == {"warned": [["RuntimeWarning", message]], "works": 2}

    proc = run_python(
        """
        import warnings
        warnings.simplefilter("error")
        try:
            import velkor._frametest_old_version
            first = None
        except RuntimeWarning as exc:
            first = [type(exc).__name__, str(exc)]
        failed_left_behind = "velkor._frametest_old_version" in sys.modules
        warnings.simplefilter("ignore")
        import velkor._frametest_old_version as mod
        print(json.dumps({"first": first, "left": failed_left_behind, "works": mod.echo(1, 2)}))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.result == {"first": ["RuntimeWarning", message], "left": False, "works": 2}


def test_builtins_are_captured_when_the_module_initialises(run_python):
    proc = run_python(
        """
        import enum, typing, builtins
        saved = builtins.staticmethod
        del builtins.staticmethod
        try:
            import velkor.common.enum_
            first = None
        except NameError as exc:
            first = failure(exc)
        builtins.staticmethod = saved
        import velkor.common.enum_ as mod
        print(json.dumps({"first": first,
                          "works": type(mod.StrEnum.__dict__["_generate_next_value_"]).__name__}))
        """
    )
    assert proc.returncode == 0, proc.stderr
    first = proc.result["first"]
    assert first["type"] == "NameError"
    assert first["message"] == "name 'staticmethod' is not defined"
    assert first["entry"][:2] == ["init velkor.common.enum_", "src/velkor/common/enum_.cpp"]
    assert proc.result["works"] == "staticmethod"


def test_captured_builtin_ignores_later_replacement():
    real_repr = builtins.repr
    builtins.repr = lambda value: "replaced"
    try:
        result = _frametest.captured_repr([1, "a"])
    finally:
        builtins.repr = real_repr
    assert result == "[1, 'a']"


def test_failed_body_reports_its_statement_and_can_run_again(run_python, source_line):
    proc = run_python(
        """
        import enum
        saved = enum.auto
        del enum.auto
        try:
            import velkor.common.enum_
            first = None
        except ImportError as exc:
            first = failure(exc)
        left = "velkor.common.enum_" in sys.modules
        enum.auto = saved
        import velkor.common.enum_ as mod
        print(json.dumps({"first": first, "left": left, "auto": mod._ is enum.auto,
                          "values": [m.value for m in mod.StrEnum("E", ["X", "Y"])]}))
        """
    )
    assert proc.returncode == 0, proc.stderr
    first = proc.result["first"]
    assert first["type"] == "ImportError"
    assert first["message"].startswith("cannot import name 'auto'")
    name, filename, lineno = first["entry"]
    assert (name, filename) == ("init velkor.common.enum_", "src/velkor/common/enum_.cpp")
    assert "from_enum" in source_line(filename, lineno)
    assert proc.result["left"] is False
    assert proc.result["auto"] is True
    assert proc.result["values"] == ["X", "Y"]


@pytest.mark.parametrize(
    "mode, error, message, statement",
    [
        ("raise", "LookupError", "init failed on purpose", "vk::fail()"),
        # A body failing without an exception gets an ImportError naming the module.
        ("silent", "ImportError", "init velkor._frametest", None),
    ],
)
def test_failing_test_module_body(run_python, source_line, mode, error, message, statement):
    proc = run_python(
        """
        import os
        try:
            import velkor._frametest
            first = None
        except Exception as exc:
            first = failure(exc)
        left = "velkor._frametest" in sys.modules
        del os.environ["VELKOR_FRAMETEST_INIT"]
        import velkor._frametest as mod
        print(json.dumps({"first": first, "left": left, "works": mod.echo(1, 2),
                          "target": mod.read_target()}))
        """,
        env={"VELKOR_FRAMETEST_INIT": mode},
    )
    assert proc.returncode == 0, proc.stderr
    first = proc.result["first"]
    assert (first["type"], first["message"]) == (error, message)
    name, filename, lineno = first["entry"]
    assert (name, filename) == ("init velkor._frametest", "tests/frame/native/frametest.cpp")
    if statement:
        assert statement in source_line(filename, lineno)
    assert proc.result == {"first": first, "left": False, "works": 2, "target": "initial"}


def test_test_dict():
    assert enum_.__test__ == {"StrEnum.has_value (line 50)": enum_.StrEnum.has_value.__doc__}
    assert enum_.StrEnum.has_value.__doc__.startswith("Check if the value is in the enum\n")
    assert _frametest.__test__ == {}
    found = {test.name: test for test in doctest.DocTestFinder().find(enum_)}
    entry = found["velkor.common.enum_.__test__.StrEnum.has_value (line 50)"]
    assert [example.source for example in entry.examples][-1] == "MyEnum.has_value('A')\n"


@pytest.mark.parametrize("module", [enum_, _frametest], ids=lambda m: m.__name__)
def test_module_attributes(module):
    assert module.__doc__ is None
    assert module.__builtins__ is builtins
    assert module.__name__ == module.__spec__.name
    assert module.__file__ == module.__spec__.origin


def test_failed_exec_module_does_not_leave_the_module_importable(run_python):
    proc = run_python(
        """
        import importlib.util, os
        name = "velkor._frametest"
        found = importlib.util.find_spec(name)
        module = importlib.util.module_from_spec(found)
        try:
            found.loader.exec_module(module)
        except LookupError:
            pass
        left = name in sys.modules
        del os.environ["VELKOR_FRAMETEST_INIT"]
        import velkor._frametest as again
        print(json.dumps({"left": left, "complete": hasattr(again, "echo")}))
        """,
        env={"VELKOR_FRAMETEST_INIT": "raise"},
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.result == {"left": False, "complete": True}
