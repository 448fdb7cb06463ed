"""Module initialisation: one module object per process, a body that runs once,
failures that leave the module importable again. Scenarios that change the
import state run in a fresh interpreter (run_python)."""

import builtins
import doctest
import sys
import textwrap

import pytest

from compiled_modules import importable_modules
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


# Imports every compiled module this environment can import and keeps only
# weak references to them: `refs` maps each name to a weakref.ref with
# `on_free` as its callback.
def import_weakly(names):
    return """
import gc, importlib, weakref
names = %r
refs = {}
for name in names:
    module = importlib.import_module(name)
    refs[name] = weakref.ref(module, lambda _, name=name: on_free(name))
    del module
""" % (names,)


def test_module_nothing_refers_to_stays_while_the_interpreter_runs(run_python):
    # Out of sys.modules and its package, with no reference left, a module is
    # still the one the next import gives: the collector must not free it.
    names = importable_modules()
    proc = run_python(
        "on_free = print\n"
        + import_weakly(names)
        + textwrap.dedent(
            """
        for name in names:
            package, _, attribute = name.rpartition(".")
            del sys.modules[name]
            delattr(sys.modules[package], attribute)
        gc.collect()
        print(json.dumps({name: importlib.import_module(name) is ref()
                          for name, ref in refs.items()}))
        """
        )
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.result == {name: True for name in names}


def test_modules_are_freed_at_shutdown_like_python_modules(run_python):
    # At shutdown the interpreter empties sys.modules and collects; a module
    # that survives that keeps everything its globals reach out of the
    # collector's hands. The weak references live on in sys, which is
    # cleared later, so their callbacks report each module freed.
    names = importable_modules()
    proc = run_python(
        "write = __import__('os').write\n"
        "on_free = lambda name: write(1, f'freed {name}\\n'.encode())\n"
        + import_weakly(names)
        + "sys.velkor_refs = refs\nprint('imported')\n"
    )
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "imported"
    assert sorted(lines[1:]) == sorted(f"freed {name}" for name in names)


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


# Prefix of run_python code: `subinterpreter_import(module, own_gil)` imports `module` in
# a new sub-interpreter and returns the text of the ImportError it met, or
# None. The sub-interpreter shares the main interpreter's lock unless
# `own_gil` (3.12 and later), and checks that the module declares its support
# for sub-interpreters (3.12 and later; 3.11 has no such check).
SUBINTERPRETER_IMPORT = """
import os, tempfile

def subinterpreter_import(module, own_gil=False):
    fd, path = tempfile.mkstemp()
    os.close(fd)
    code = (
        "import json\\n"
        "try:\\n"
        f"    import {module}\\n"
        "    refused = None\\n"
        "except ImportError as exc:\\n"
        "    refused = str(exc)\\n"
        f"open({path!r}, 'w').write(json.dumps(refused))\\n"
    )
    if sys.version_info >= (3, 13):
        import _interpreters
        config = _interpreters.new_config("isolated" if own_gil else "legacy",
                                          check_multi_interp_extensions=True)
        _interpreters.run_string(_interpreters.create(config), code)
    elif sys.version_info >= (3, 12):
        import _testcapi
        config = dict(use_main_obmalloc=not own_gil, allow_fork=True, allow_exec=True,
                      allow_threads=True, allow_daemon_threads=True,
                      check_multi_interp_extensions=True)
        try:  # 3.12.0 and 3.12.1 take the lock's kind (1 shared, 2 own) as `gil`
            _testcapi.run_in_subinterp_with_config(code, **config, gil=2 if own_gil else 1)
        except TypeError:
            _testcapi.run_in_subinterp_with_config(code, **config, own_gil=own_gil)
    else:
        import _xxsubinterpreters
        assert not own_gil
        _xxsubinterpreters.run_string(_xxsubinterpreters.create(), code)
    with open(path) as stored:
        return json.load(stored)
"""


def with_subinterpreters(code):
    return SUBINTERPRETER_IMPORT + textwrap.dedent(code)


def test_second_interpreter_is_refused(run_python):
    proc = run_python(
        with_subinterpreters(
            """
        import velkor.common.enum_
        print(json.dumps({"refused": subinterpreter_import("velkor.common.enum_"),
                          "works": velkor.common.enum_.StrEnum.has_value("x")}))
            """
        )
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.result == {"refused": INTERPRETER_CHANGE, "works": False}


def test_first_interpreter_to_import_keeps_the_module(run_python):
    proc = run_python(
        with_subinterpreters(
            """
        first = subinterpreter_import("velkor._frametest")
        try:
            import velkor._frametest
            refused = None
        except ImportError as exc:
            refused = str(exc)
        print(json.dumps([first, refused]))
            """
        )
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.result == [None, INTERPRETER_CHANGE]


@pytest.mark.skipif(sys.version_info < (3, 12), reason="3.11 has no per-interpreter lock")
def test_interpreter_with_its_own_lock_is_refused_by_the_interpreter(run_python):
    # The module state is process-wide, so the module does not claim support
    # for an interpreter with a lock of its own; the interpreter refuses it
    # before the module's create step runs, even in the first interpreter to
    # import it.
    proc = run_python(
        with_subinterpreters(
            """
        refused = subinterpreter_import("velkor.common.enum_", own_gil=True)
        import velkor.common.enum_
        print(json.dumps({"refused": refused,
                          "works": velkor.common.enum_.StrEnum.has_value("x")}))
            """
        )
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.result == {
        "refused": "module velkor.common.enum_ does not support loading in subinterpreters",
        "works": False,
    }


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
    running = f"{sys.version_info.major}.{sys.version_info.minor}"
    message = (
        "compile time Python version 3.10 of module 'velkor._frametest_old_version' "
        f"does not match runtime version {running}"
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
