"""The stubs of the compiled modules, checked against the installed package:
stubtest compares them with the built modules, and `mypy --strict` checks
host code that uses them (sample_host_code.py) and rejects misuse
(misuse.py).

mypy and stubtest run in subprocesses of this environment's interpreter, in a
temporary working directory, with PYTHONPATH and MYPYPATH removed: mypy puts
its working directory first on its search path, and the repository's velkor/
(the sources, with the stubs but without the compiled modules) must not stand
in for the installed package. The mypy run logs where each module came from,
and the test checks that every stub was read from site-packages."""

import importlib.util
import os
import re
import subprocess
import sys
from importlib import metadata
from pathlib import Path

import pytest

from compiled_modules import COMPILED_MODULES
from patience import patience

HERE = Path(__file__).resolve().parent
REPO_ROOT = HERE.parent.parent
CONFIG = HERE / "mypy.ini"
ALLOWLIST = HERE / "stubtest_allowlist.txt"
SAMPLE = HERE / "sample_host_code.py"
MISUSE = HERE / "misuse.py"



def installed_package():
    spec = importlib.util.find_spec("velkor")
    (folder,) = spec.submodule_search_locations
    return Path(folder).resolve()


def stub_path(module):
    """The stub beside the compiled module, where the wheel installs it."""
    compiled = Path(importlib.util.find_spec(module).origin)
    assert compiled.suffix == ".so", compiled
    return compiled.parent / (module.rsplit(".", 1)[1] + ".pyi")


@pytest.fixture(scope="module")
def run_tool(tmp_path_factory):
    """run_tool(*args): `python -P <args>` from an empty temporary folder."""
    workdir = tmp_path_factory.mktemp("typing")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")}

    def run(*args):
        return subprocess.run(
            [sys.executable, "-P", *map(str, args)],
            cwd=workdir,
            env=env,
            capture_output=True,
            text=True,
            timeout=patience(600),
        )

    return run


def test_stubs_and_marker_are_installed():
    package = installed_package()
    assert REPO_ROOT not in package.parents, f"velkor imported from the source tree: {package}"
    assert (package / "py.typed").is_file()
    for module in COMPILED_MODULES:
        assert stub_path(module).is_file(), module


# Free-threaded 3.13 gets mypy 1.18 (mypy 2's compiled runtime library has no
# free-threaded wheel), whose stubtest also checks the names the modules take
# from enum against its older typeshed and fails on those, on any interpreter.
@pytest.mark.skipif(int(metadata.version("mypy").split(".")[0]) < 2,
                    reason="stubtest before mypy 2 checks enum's own names (see requirements/main.py313t.lock)")
def test_stubtest_passes_against_the_built_modules(run_tool):
    result = run_tool(
        "-m", "mypy.stubtest",
        "--mypy-config-file", CONFIG,
        "--allowlist", ALLOWLIST,
        *COMPILED_MODULES,
    )
    output = result.stdout + result.stderr
    assert result.returncode == 0, output
    assert f"Success: no issues found in {len(COMPILED_MODULES)} modules" in output, output


@pytest.fixture(scope="module")
def mypy_run(run_tool, tmp_path_factory):
    """One strict mypy run over the sample and the misuse file, with a fresh
    cache (so that the log names the file of every module it reads)."""
    cache = tmp_path_factory.mktemp("mypy-cache")
    result = run_tool(
        "-m", "mypy", "--config-file", CONFIG, "--cache-dir", cache,
        "--show-error-codes", "--no-color-output", "--no-error-summary", "-v",
        SAMPLE, MISUSE,
    )
    assert result.returncode in (0, 1), result.stdout + result.stderr[-5000:]
    errors = {}  # file name -> [(line, code, message)]
    for line in result.stdout.splitlines():
        found = re.match(r"(.+?):(\d+): error: (.*)  \[([a-z-]+)\]$", line)
        if found:
            path, lineno, message, code = found.groups()
            errors.setdefault(Path(path).name, []).append((int(lineno), code, message))
        else:
            assert ": note: " in line, f"unexpected mypy output: {line}"
    return result, errors


def test_stubs_are_read_from_the_installed_package(mypy_run):
    result, _ = mypy_run
    log = re.findall(r"^LOG:  Parsing (\S+) \((\S+)\)$", result.stderr, re.M)
    parsed = {module: Path(path) for path, module in log}
    for module in COMPILED_MODULES:
        assert parsed.get(module) == stub_path(module), (module, parsed.get(module))


def test_sample_host_code_passes_mypy_strict(mypy_run):
    _, errors = mypy_run
    assert errors.get(SAMPLE.name, []) == []


def test_misuse_gets_the_expected_errors(mypy_run):
    _, errors = mypy_run
    expected = {
        (lineno, code)
        for lineno, text in enumerate(MISUSE.read_text().splitlines(), 1)
        for code in re.findall(r"# E: ([a-z-]+)$", text)
    }
    assert expected, f"no \"# E: <code>\" markers in {MISUSE.name}"
    actual = {(lineno, code) for lineno, code, _ in errors.get(MISUSE.name, [])}
    assert actual == expected, errors.get(MISUSE.name)


def test_sample_host_code_runs(run_tool):
    # What the sample asserts holds at run time too (the MLflow part aside).
    result = run_tool(SAMPLE)
    assert result.returncode == 0, result.stdout + result.stderr
