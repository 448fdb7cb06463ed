"""The calls the allocation-failure tests make, one table per group of
modules (calls_*.py), and what both sides share: the registry, how results
are compared (`portable`), and what an import test loads first.

A table module defines SCENARIOS (a list of `Scenario`), `setup(workdir)`
(run once per child process, unhooked: builds the arguments, logs models,
...; returns the context every `make` gets), and INIT: for each compiled
module it covers, an `Init` (modules to import before the module itself, a
smoke check that the module works, exempt modes as in `Scenario`). The tables import nothing heavy at their top,
so that the test process can list them cheaply.
"""

import enum
import importlib
import importlib.util
import sys
import re
from dataclasses import dataclass, field
from typing import Any, Callable

MODES = ("from", "one")
TABLES = ("calls_enum", "calls_sqlforge", "calls_modelshim", "calls_mlflow")


@dataclass(frozen=True)
class Scenario:
    name: str
    # Qualified names (as tests/fuzz/fuzzcalls.native_callables lists them) of
    # the native functions the call reaches.
    covers: tuple
    # make(context) -> a callable without arguments: the call under test.
    make: Callable[[Any], Callable[[], Any]]
    # Too many allocations to try each: sampled (see harness.sampled_points).
    long: bool = False
    # Modules that must be importable (frameworks missing on some versions).
    needs: tuple = ()
    # Modes left out on some interpreters, for a fault of theirs:
    # ((mode, (minor versions), reason), ...).
    exempt: tuple = ()
    # Packages (top-level names in site-packages) whose own crashes under
    # the hook the sweep steps over, noting them (see runner.run_calls).
    foreign: tuple = ()
    # What the foreign code the call runs raises in place of MemoryError:
    # ((type name, message pattern, where), ...); see harness.CONVERSIONS.
    converts: tuple = ()
    # Locks of foreign code that a failing attempt can leave held, for an
    # interpreter's fault (foreign_faults.py lock-exit): ((module, name,
    # (minor versions), where), ...). The harness releases one it finds so
    # after an attempt, noting it, before the plain call that would block.
    left_held: tuple = ()
    # Crashes in foreign code (the interpreter's or a library's), each shown
    # without our code in foreign_faults.py, that the sweep steps over like
    # those of `foreign` packages: ((minor versions, signal, pattern of the
    # crashing thread's innermost Python frame, where), ...).
    crashes: tuple = ()
    table: str = field(default="", compare=False)


@dataclass(frozen=True)
class Init:
    dependencies: tuple
    works: Callable[[Any], None]
    exempt: tuple = ()


# An interpreter fault that many calls into Python code meet on 3.12.1 and
# 3.13.0 (the stdlib's enum, json, glob and importlib included).
GENERATOR_FAULT = ("the interpreter crashes at a later call once creating a generator "
                   "failed (foreign_faults.py genexpr)")


def generator_fault(minors=(12, 13)):
    """`exempt` entries, both modes, for GENERATOR_FAULT on 3.<minor>."""
    return tuple((mode, minors, GENERATOR_FAULT) for mode in MODES)


def case(name, covers, make, **options):
    return Scenario(name, tuple(covers), make, **options)


# What every scenario of a table needs (the small sanitizer environments of
# 3.12 and 3.13 have no MLflow).
TABLE_NEEDS = {"calls_mlflow": ("mlflow", "boto3", "numpy", "pandas")}


def absent(names):
    return [name for name in names if importlib.util.find_spec(name) is None]


def missing(scenario):
    """The modules `scenario` needs that this environment lacks."""
    return absent((*TABLE_NEEDS.get(scenario.table, ()), *scenario.needs))


def exemption(item, mode):
    """Why `mode` is left out for `item` (a Scenario or an Init) on this
    interpreter, or None."""
    for exempt_mode, minors, reason in item.exempt:
        if exempt_mode == mode and sys.version_info[:2] in [(3, m) for m in minors]:
            return reason
    return None


def left_held(scenario):
    """[(lock, where)]: the scenario's `left_held` on this interpreter."""
    return [(getattr(importlib.import_module(module), name), where)
            for module, name, minors, where in scenario.left_held
            if sys.version_info[:2] in [(3, m) for m in minors]]


def known_crash(scenario, signal, frame):
    """Where a crash (killed by `signal`, in the innermost Python frame
    `frame`, a line of faulthandler's dump) comes from when it is one of
    the scenario's `crashes` on this interpreter, else None."""
    for minors, its_signal, pattern, where in scenario.crashes:
        if (sys.version_info[:2] in [(3, m) for m in minors] and signal == its_signal
                and frame and re.fullmatch(pattern, frame.strip())):
            return where
    return None


def table(name):
    return importlib.import_module(name)


def all_scenarios():
    found = []
    for name in TABLES:
        for scenario in table(name).SCENARIOS:
            found.append(Scenario(**{**scenario.__dict__, "table": name}))
    return found


def by_name(name):
    (found,) = [s for s in all_scenarios() if s.name == name]
    return found


def setup(table_name, workdir):
    return table(table_name).setup(workdir)


def init_entry(module):
    """The `Init` of a compiled module."""
    for name in TABLES:
        entry = table(name).INIT.get(module)
        if entry:
            return entry
    raise KeyError(module)


def prepare_import(module):
    """Imports what `module` imports (so that an import sweep meets our
    initialisation, not theirs) and the module's parent package."""
    for name in (*init_entry(module).dependencies, module.rpartition(".")[0]):
        importlib.import_module(name)
    assert module not in sys.modules, f"{module} is already imported"


def smoke(module):
    """Raises AssertionError (or whatever) unless `module` works."""
    init_entry(module).works(importlib.import_module(module))


# ---------------------------------------------------------------- comparing results

_ADDRESS = re.compile(r" at 0x[0-9a-f]+")


def portable(value):
    """A comparable description of a call's result: equal for equal results
    of separate calls (no object identities)."""
    kind = type(value)
    if value is None or kind in (bool, int, str, bytes):
        return value
    if kind is float:
        return ("float", repr(value))
    if isinstance(value, enum.Enum):
        return ("member", kind.__qualname__, value.name)
    if isinstance(value, (list, tuple)):
        return (kind.__qualname__, [portable(v) for v in value])
    if isinstance(value, dict):
        return (kind.__qualname__, [(portable(k), portable(v)) for k, v in value.items()])
    if isinstance(value, type):
        return ("type", value.__module__, value.__qualname__)
    module = kind.__module__.split(".")[0]
    if module == "numpy" and hasattr(value, "tolist"):
        return ("numpy", kind.__qualname__, str(getattr(value, "dtype", "")), value.tolist())
    if module == "pandas" and hasattr(value, "to_dict"):
        return ("pandas", kind.__qualname__, portable(value.to_dict()))
    if callable(getattr(value, "model_dump", None)):  # a pydantic 2 model
        return ("model", kind.__qualname__, portable(value.model_dump()))
    if callable(getattr(value, "dict", None)) and hasattr(value, "__fields__"):  # pydantic 1
        return ("model", kind.__qualname__, portable(value.dict()))
    if callable(value) and hasattr(value, "__qualname__"):
        return ("callable", getattr(value, "__module__", None), value.__qualname__)
    if hasattr(value, "__dict__"):
        return (kind.__qualname__, portable(dict(vars(value))))
    return (kind.__qualname__, _ADDRESS.sub("", repr(value)))
