"""Allocation-failure tests: every native call and every module
initialisation under the interpreter's fault hook, in child processes (see
harness.py and runner.py)."""

import sysconfig

import pytest

import runner
import scenarios


def _hook_missing():
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        # Seen with 3.13.5t: with the modules' plain-Python twins
        # (bench/twins/) in their place, the same children crash too (-11),
        # in the interpreter's allocator and before any of our calls.
        return ("the free-threaded build crashes in its own code under the fault hook "
                "(the modules' plain-Python twins crash the same children); these checks "
                "run on the builds with the lock")
    try:
        import _testcapi
    except ImportError:
        return "this interpreter has no _testcapi module (its fault hook drives these tests)"
    if not hasattr(_testcapi, "set_nomemory"):
        return "_testcapi has no set_nomemory here"
    return None


@pytest.fixture(scope="session")
def fault_hook():
    reason = _hook_missing()
    if reason:
        pytest.skip(reason)


@pytest.fixture(scope="session")
def workdir(tmp_path_factory):
    """Shared by the children of a session (the MLflow store is logged once)."""
    return tmp_path_factory.mktemp("nomemory")


@pytest.fixture(scope="session")
def call_results(request, fault_hook, workdir):
    """call_results(scenario, mode): the result of its sweep in that mode;
    the first request of a table runs all its selected scenarios that can
    run here."""
    # Other folders' tests may have a parameter of that name too.
    params = [getattr(getattr(item, "callspec", None), "params", {})
              for item in request.session.items]
    selected = {(p["scenario"].name, p["mode"]) for p in params
                if isinstance(p.get("scenario"), scenarios.Scenario)}
    by_table = {}

    def get(scenario, mode):
        if scenario.table not in by_table:
            items = [(s.name, m) for s in scenarios.all_scenarios() for m in scenarios.MODES
                     if s.table == scenario.table and (s.name, m) in selected
                     and not scenarios.missing(s) and not scenarios.exemption(s, m)]
            by_table[scenario.table] = runner.run_calls(items, workdir)
        return by_table[scenario.table][(scenario.name, mode)]

    return get
