"""Each module's initialisation under allocation failures: an import that
fails raises MemoryError (or what importlib made of it), never crashes or
leaves an exception set, and leaves nothing behind that stops the next
import. A module that initialised stays for good in its process, so the
sweep repeats failing imports with a growing N in one process (the import
that finally succeeds must give a working module), and fresh processes
check single failures followed by a plain import."""

import pytest

import runner
import scenarios
from compiled_modules import COMPILED_MODULES


@pytest.fixture(scope="session")
def import_sweeps(fault_hook, workdir):
    done = {}

    def get(module):
        if module not in done:
            init = scenarios.init_entry(module)
            modes = [m for m in scenarios.MODES if not scenarios.exemption(init, m)]
            done[module] = runner.sweep_import(module, modes, workdir)
        return done[module]

    return get


def skip_without_dependencies(module):
    # Installed packages only: the test helpers it names are found once it runs.
    packages = {n.partition(".")[0] for n in scenarios.init_entry(module).dependencies}
    lacking = scenarios.absent(sorted(packages & {*scenarios.TABLE_NEEDS["calls_mlflow"], "pydantic"}))
    if lacking:
        pytest.skip(f"{module} imports {', '.join(lacking)}, not installed here")


@pytest.mark.parametrize("mode", scenarios.MODES)
@pytest.mark.parametrize("module", COMPILED_MODULES)
def test_import_under_allocation_failures(module, mode, import_sweeps):
    skip_without_dependencies(module)
    reason = scenarios.exemption(scenarios.init_entry(module), mode)
    if reason:
        pytest.skip(reason)
    sweeps = import_sweeps(module)
    if mode not in sweeps:
        pytest.fail(f"the 'from' sweep did not finish: {runner.problems_of(sweeps['from'])}")
    result = sweeps[mode]
    runner.assert_clean(result, f"import {module} ({mode})")
    assert result["attempts"] > 0


@pytest.mark.parametrize("module", COMPILED_MODULES)
def test_import_after_a_failed_one(module, import_sweeps, workdir):
    skip_without_dependencies(module)
    reasons = {scenarios.exemption(scenarios.init_entry(module), m) for m in scenarios.MODES}
    if None not in reasons:
        pytest.skip(" / ".join(sorted(reasons)))
    ends = [s.get("imported_at", s.get("reached")) for s in import_sweeps(module).values()]
    ends = [end for end in ends if end]
    if not ends:
        pytest.fail(f"no import sweep finished: {import_sweeps(module)}")
    checks = runner.recover_imports(module, ends[0], workdir)
    assert checks
    problems = [f"{mode} {n}: {line}" for mode, n, result in checks
                for line in runner.problems_of(result)]
    assert not problems, "\n".join(problems)
