"""Every native function and method of the five modules under allocation
failures (one allocation failing, or every one from the N-th on, for each
N the call reaches): the call returns its result or raises (MemoryError, or
what the Python code it ran made of it), never crashes, never returns with
an exception set, and gives its result again once the hook is gone."""

import importlib.util

import pytest

import runner
import scenarios
from compiled_modules import COMPILED_MODULES

SCENARIOS = scenarios.all_scenarios()

# Faults of the native code these tests found, expected to fail until fixed:
# (scenario name, mode) -> what goes wrong.
KNOWN_FAULTS = {}


def _param(scenario, mode):
    marks = []
    if (scenario.name, mode) in KNOWN_FAULTS:
        marks.append(pytest.mark.xfail(reason=KNOWN_FAULTS[scenario.name, mode], strict=True))
    return pytest.param(scenario, mode, id=f"{scenario.name} [{mode}]", marks=marks)


@pytest.mark.parametrize("scenario, mode", [_param(s, m) for s in SCENARIOS for m in scenarios.MODES])
def test_call_under_allocation_failures(scenario, mode, call_results):
    lacking = scenarios.missing(scenario)
    if lacking:
        pytest.skip(f"{', '.join(lacking)} not installed for this Python")
    reason = scenarios.exemption(scenario, mode)
    if reason:
        pytest.skip(reason)
    result = call_results(scenario, mode)
    runner.assert_clean(result, f"{scenario.name} [{mode}]")
    assert result["attempts"] > 0


def _fuzzcalls():
    # tests/fuzz finds the native functions of a module; it is no package.
    path = runner.TESTS / "fuzz" / "fuzzcalls.py"
    spec = importlib.util.spec_from_file_location("fuzzcalls", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_every_native_function_has_a_scenario():
    lacking = scenarios.absent(["hypothesis", *scenarios.TABLE_NEEDS["calls_mlflow"]])
    if lacking:
        pytest.skip(f"needs every module importable and tests/fuzz: {', '.join(lacking)} missing")
    native_callables = _fuzzcalls().native_callables
    defined = {name for module in COMPILED_MODULES
               for name in native_callables(importlib.import_module(module))}
    covered = {name for s in SCENARIOS for name in s.covers}
    assert sorted(defined - covered) == [], "native functions no scenario calls"
    assert sorted(covered - defined) == [], "scenarios naming functions that do not exist"
