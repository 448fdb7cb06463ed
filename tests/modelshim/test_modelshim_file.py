"""model_validate_file: paths of both kinds, UTF-8 whatever the locale, the
file closed on every way out, and the with statement around it faced with
context managers that misbehave (through a stand-in for `open` captured at
import)."""

import builtins
import io
import json
import os
import subprocess
import sys
from pathlib import Path

import pydantic
import pytest

from leakcheck import assert_no_leak
from patience import patience
from shim_models import (
    ERRORS_GROW_REASON,
    PERSON_DUMP,
    PERSON_INPUT,
    PYDANTIC1_ERRORS_GROW,
    V2,
    Person,
)
from velkor import modelshim

HERE = Path(__file__).resolve().parent
SOURCE = "src/velkor/modelshim.cpp"
# The statement a failure of each kind is reported at, by the installed version.
LOAD_LINE = "if (!data) return" if V2 else "if (!parsed) return"
VALIDATE_LINE = "if (!validated) return" if V2 else "if (!parsed) return"


def open_paths():
    """What this process's open file descriptors point at."""
    paths = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            paths.append(os.readlink(f"/proc/self/fd/{fd}"))
        except OSError:  # the descriptor listdir itself used
            pass
    return sorted(paths)


def open_files_in(traceback):
    """File objects that the frames of a traceback still hold."""
    found = []
    while traceback is not None:
        found += [v for v in traceback.tb_frame.f_locals.values() if isinstance(v, io.IOBase)]
        traceback = traceback.tb_next
    return found


def modelshim_entry(exc, source_line):
    import traceback

    [entry] = [
        e
        for e in traceback.extract_tb(exc.__traceback__)
        if e.name == "velkor.modelshim.model_validate_file"
    ]
    assert entry.filename == SOURCE
    return source_line(entry.filename, entry.lineno)


@pytest.fixture
def write(tmp_path):
    def write(text, name="model.json"):
        path = tmp_path / name
        path.write_text(text, encoding="utf-8")
        return path

    return write


@pytest.mark.parametrize("as_type", [str, Path])
def test_str_and_path(write, as_type):
    path = write(json.dumps(PERSON_INPUT, ensure_ascii=False))
    before = open_paths()
    model = modelshim.model_validate_file(Person, as_type(path))
    assert type(model) is Person and modelshim.model_dump(model) == PERSON_DUMP
    assert open_paths() == before


def test_malformed_file_raises_the_json_error_after_closing_it(write, source_line):
    path = write('{"name": "Ann", ')
    before = open_paths()
    with pytest.raises(json.JSONDecodeError) as info:
        modelshim.model_validate_file(Person, path)
    # The exception's frames keep json.load's file object alive: only an
    # explicit close frees its descriptor now.
    held = open_files_in(info.value.__traceback__)
    assert all(f.closed for f in held) and (held or not V2)
    assert str(path) not in open_paths() and open_paths() == before
    assert (info.value.msg, info.value.pos) == (
        "Expecting property name enclosed in double quotes",
        16,
    )
    assert LOAD_LINE in modelshim_entry(info.value, source_line)


def test_invalid_data_raises_pydantics_error(write, source_line):
    path = write('{"name": "Ann", "age": "old"}')
    before = open_paths()
    with pytest.raises(pydantic.ValidationError) as info:
        modelshim.model_validate_file(Person, path)
    assert open_paths() == before
    assert {e["loc"][0] for e in info.value.errors()} == {"age", "address"}
    assert VALIDATE_LINE in modelshim_entry(info.value, source_line)


@pytest.mark.parametrize(
    "name, error",
    [("missing.json", FileNotFoundError), (".", IsADirectoryError)],
    ids=["missing", "directory"],
)
def test_unreadable_file_raises_the_error_of_open(tmp_path, name, error):
    path = tmp_path / name
    with pytest.raises(error) as info:
        modelshim.model_validate_file(Person, str(path))
    assert Path(info.value.filename) == path


def test_open_is_the_one_captured_at_import(monkeypatch, write):
    path = write(json.dumps(PERSON_INPUT))

    def refuse(*args, **kwargs):
        raise AssertionError("builtins.open was looked up at call time")

    monkeypatch.setattr(builtins, "open", refuse)
    assert modelshim.model_validate_file(Person, path).name == "Ann"


def test_json_is_imported_at_call_time(monkeypatch, write):
    path = write(json.dumps(PERSON_INPUT))
    monkeypatch.setattr(modelshim, "PYDANTIC_V2", True)  # the json.load path in either version
    monkeypatch.setitem(sys.modules, "json", None)
    with pytest.raises(ModuleNotFoundError, match=r"^import of json halted; None in sys.modules$"):
        modelshim.model_validate_file(Person, path)
    assert_no_leak(modelshim.model_validate_file, Person, path, expect=ModuleNotFoundError)


def test_utf8_file_under_an_ascii_locale(run_python, write):
    """The platform's default encoding would fail here; the file is UTF-8."""
    path = write(
        json.dumps({**PERSON_INPUT, "name": "Zoë", "tags": ["naïve", "☃"]}, ensure_ascii=False)
    )
    code = f"""
import locale
from shim_models import Person
from velkor import modelshim
try:
    open({str(path)!r}).read()
    default = "read"
except UnicodeDecodeError:
    default = "UnicodeDecodeError"
model = modelshim.model_validate_file(Person, {str(path)!r})
print(json.dumps([locale.getpreferredencoding(False), default, model.name, model.tags]))
"""
    env = {"LC_ALL": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0", "PYTHONPATH": str(HERE)}
    proc = run_python(code, env=env)
    assert proc.result == [
        "ANSI_X3.4-1968",
        "UnicodeDecodeError",
        "Zoë",
        ["naïve", "☃"],
    ], proc.stderr


def test_no_leak(write, tmp_path, monkeypatch):
    good = write(json.dumps(PERSON_INPUT))
    assert_no_leak(modelshim.model_validate_file, Person, good)
    assert_no_leak(modelshim.model_validate_file, Person, str(good))
    assert_no_leak(
        modelshim.model_validate_file, Person, write("{", "bad.json"), expect=json.JSONDecodeError
    )
    if not PYDANTIC1_ERRORS_GROW:  # see ERRORS_GROW_REASON
        assert_no_leak(
            modelshim.model_validate_file,
            Person,
            write("{}", "empty.json"),
            expect=pydantic.ValidationError,
        )
    assert_no_leak(
        modelshim.model_validate_file, Person, tmp_path / "missing", expect=FileNotFoundError
    )


# --- the with statement, against context managers that misbehave

# Runs in a fresh interpreter: a stand-in for `open`, in place while the module
# imports, hands out a different context manager for each scenario (by path)
# and records what the with statement does with it. The model path always
# runs: PYDANTIC_V2 is set, and under pydantic 1 the model gets a
# model_validate.
WITH_SCRIPT = r"""
import builtins, io, json, sys, traceback
import pydantic
from leakcheck import assert_no_leak
from shim_models import ERRORS_GROW_REASON, PERSON_INPUT, PYDANTIC1_ERRORS_GROW, V2, Person

GOOD = json.dumps(PERSON_INPUT)
log = []  # what the last call did


class Target(Person):
    if not V2:
        @classmethod
        def model_validate(cls, data):
            return cls.parse_obj(data)


class Manager:
    text = GOOD

    def __enter__(self):
        log.append("enter")
        return io.StringIO(self.text)

    def __exit__(self, *exc_info):
        log.append(["exit", *[type(x).__name__ for x in exc_info]])
        return self.exit_result(*exc_info)

    def exit_result(self, *exc_info):
        return None


class Fails(Exception):
    pass


def raises(*args):
    raise Fails("from the manager")


class Undecided:
    def __bool__(self):
        raise Fails("no verdict")


class CallableAttr:
    def __call__(self, *exc_info):
        log.append(["exit", *[type(x).__name__ for x in exc_info]])


def scenario(name, **attrs):
    attrs.setdefault("exit_result", Manager.exit_result)
    return type(name, (Manager,), attrs)


def only(method):
    return type("Only" + method, (), {method: Manager.__dict__[method]})


SCENARIOS = {
    "plain": Manager,
    "no-enter": only("__exit__"),
    "no-exit": only("__enter__"),
    "neither": type("Neither", (), {}),
    "enter-fails": scenario("EnterFails", __enter__=raises),
    "exit-lookup-fails": scenario("ExitLookupFails", __exit__=property(raises)),
    "enter-lookup-fails": scenario("EnterLookupFails", __enter__=property(raises)),
    "static": type("Static", (), {
        "__enter__": staticmethod(lambda: io.StringIO(GOOD)),
        "__exit__": staticmethod(lambda *exc_info: log.append(["static exit", len(exc_info)])),
    }),
    "callable-attribute": scenario("CallableAttribute", __exit__=CallableAttr()),
    "exit-fails": scenario("ExitFails", exit_result=raises),
    "exit-false": scenario("ExitFalse", text="{", exit_result=lambda self, *e: 0),
    "error-exit-fails": scenario("ErrorExitFails", text="{", exit_result=raises),
    "error-suppressed": scenario("Suppresses", text="{", exit_result=lambda self, *e: "yes"),
    "error-truth-fails": scenario("TruthFails", text="{", exit_result=lambda self, *e: Undecided()),
    "error-handled": scenario(
        "SeesHandled", text="{}", exit_result=lambda self, *e: log.append(sys.exception() is e[1])
    ),
}

real_open = builtins.open


def stand_in(path, *args, **kwargs):
    log.clear()
    log.append(["open", str(path), list(args), kwargs])
    return SCENARIOS[path]()


builtins.open = stand_in
from velkor import modelshim
builtins.open = real_open
modelshim.PYDANTIC_V2 = True

results = {}
for name in SCENARIOS:
    def call():
        return modelshim.model_validate_file(Target, name)
    try:
        outcome = repr(call())
        expect = None
    except Exception as exc:
        [entry] = [e for e in traceback.extract_tb(exc.__traceback__)
                   if e.name == "velkor.modelshim.model_validate_file"]
        context = exc.__context__
        outcome = {"type": type(exc).__name__, "message": str(exc), "line": entry.lineno,
                   "context": type(context).__name__ if context else None}
        expect = type(exc)
    log_of_call = list(log)
    try:
        if PYDANTIC1_ERRORS_GROW and expect is pydantic.ValidationError:
            leak = "not measured: " + ERRORS_GROW_REASON
        else:
            assert_no_leak(call, expect=expect, calls=300)
            leak = "none"
    except AssertionError as exc:
        leak = str(exc)
    results[name] = {"outcome": outcome, "log": log_of_call, "leak": leak,
                     "handled_after": repr(sys.exception())}
print(json.dumps(results, default=repr))
"""


@pytest.fixture(scope="module")
def with_results():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), str(HERE.parent)]))
    proc = subprocess.run(
        [sys.executable, "-P", "-c", WITH_SCRIPT],
        capture_output=True,
        text=True,
        env=env,
        cwd="/",
        timeout=patience(300),
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


OPENED = ["open", "{}", [], {"encoding": "utf-8"}]
EXIT_CLEAN = ["exit", "NoneType", "NoneType", "NoneType"]
EXIT_DECODE = ["exit", "type", "JSONDecodeError", "traceback"]
VALIDATED = "Target(name='Ann'"
NOT_A_MANAGER = "'{}' object does not support the context manager protocol"


def error(type_, message, line, context=None):
    return {"type": type_, "message": message, "line": line, "context": context}


# scenario -> (outcome, the calls after open, statement reported)
WITH_CASES = {
    "plain": (VALIDATED, ["enter", EXIT_CLEAN]),
    "static": (VALIDATED, [["static exit", 3]]),
    "callable-attribute": (VALIDATED, ["enter", EXIT_CLEAN]),
    "no-enter": (error("TypeError", NOT_A_MANAGER.format("Only__exit__"), "if (!f) return"), []),
    "no-exit": (
        error(
            "TypeError",
            NOT_A_MANAGER.format("Only__enter__") + " (missed __exit__ method)",
            "if (!f) return",
        ),
        [],
    ),
    "neither": (error("TypeError", NOT_A_MANAGER.format("Neither"), "if (!f) return"), []),
    "enter-fails": (error("Fails", "from the manager", "if (!f) return"), []),
    "exit-lookup-fails": (error("Fails", "from the manager", "if (!f) return"), []),
    "enter-lookup-fails": (error("Fails", "from the manager", "if (!f) return"), []),
    "exit-fails": (error("Fails", "from the manager", "with.enter(file)"), ["enter", EXIT_CLEAN]),
    "exit-false": (
        error(
            "JSONDecodeError",
            "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)",
            "if (!data) return",
        ),
        ["enter", EXIT_DECODE],
    ),
    "error-exit-fails": (
        error("Fails", "from the manager", "with.enter(file)", "JSONDecodeError"),
        ["enter", EXIT_DECODE],
    ),
    "error-suppressed": ("None", ["enter", EXIT_DECODE]),
    "error-truth-fails": (
        error("Fails", "no verdict", "with.enter(file)", "JSONDecodeError"),
        ["enter", EXIT_DECODE],
    ),
    "error-handled": (
        {"type": "ValidationError", "line": "if (!validated) return", "context": None},
        ["enter", ["exit", "type", "ValidationError", "traceback"], True],
    ),
}


@pytest.mark.parametrize("scenario", WITH_CASES)
def test_with_statement(with_results, source_line, scenario):
    expected_outcome, expected_log = WITH_CASES[scenario]
    result = with_results[scenario]
    assert result["log"] == [[*OPENED[:1], scenario, *OPENED[2:]], *expected_log]
    outcome = result["outcome"]
    if isinstance(expected_outcome, str):
        assert outcome.startswith(expected_outcome)
    else:
        expected_outcome = dict(expected_outcome)
        statement = expected_outcome.pop("line")
        assert statement in source_line(SOURCE, outcome.pop("line"))
        if "message" not in expected_outcome:
            outcome.pop("message")
        assert outcome == expected_outcome
    if PYDANTIC1_ERRORS_GROW and result["leak"].startswith("not measured"):
        assert outcome["type"] == "ValidationError"
    else:
        assert result["leak"] == "none"
    assert result["handled_after"] == "None"  # the handled exception is restored
