import json
import os
import subprocess
import sys
import sysconfig
import textwrap
import threading
from pathlib import Path

import pytest

from leakcheck import assert_no_leak

REPO_ROOT = Path(__file__).resolve().parent.parent

if sysconfig.get_config_var("Py_GIL_DISABLED"):
    # 3.13's free-threaded build keeps objects differently once a second
    # thread has started (classes, functions and code objects made from then
    # on are immortal). A service runs threads: so does every test, from the
    # start, whichever tests run before it.
    _first = threading.Thread(target=lambda: None)
    _first.start()
    _first.join()


@pytest.fixture
def no_leak():
    """assert_no_leak(fn, *args, expect=None, **kwargs); see tests/leakcheck.py."""
    return assert_no_leak


def _source_lines(filename):
    assert not Path(filename).is_absolute(), filename
    return (REPO_ROOT / filename).read_text().splitlines()


@pytest.fixture
def source_lines():
    """source_lines(filename): the lines of a file named relative to the repo root
    (native traceback entries and code objects name their C++ sources that way)."""
    return _source_lines


@pytest.fixture
def source_line():
    """source_line(filename, lineno): one line (1-based) of such a file."""

    def read(filename, lineno):
        lines = _source_lines(filename)
        assert 1 <= lineno <= len(lines), (filename, lineno)
        return lines[lineno - 1]

    return read


# Put before every subprocess script: `failure(exc)` describes an exception
# and its last traceback entry in JSON-friendly form.
SCRIPT_PRELUDE = """\
import json, sys, traceback
def failure(exc):
    last = traceback.extract_tb(exc.__traceback__)[-1]
    return {"type": type(exc).__name__, "message": str(exc),
            "entry": [last.name, last.filename, last.lineno]}
"""


@pytest.fixture
def run_python(tmp_path):
    """run_python(code, env=None): runs `code` in a fresh interpreter of this venv,
    outside the source tree (so the installed package is imported), after
    SCRIPT_PRELUDE. Returns the CompletedProcess; `.result` holds the JSON printed
    on the last stdout line, if any."""

    def run(code, env=None):
        full_env = {k: v for k, v in os.environ.items() if k != "VELKOR_FRAMETEST_INIT"}
        full_env.update(env or {})
        proc = subprocess.run(
            [sys.executable, "-P", "-c", SCRIPT_PRELUDE + textwrap.dedent(code)],
            cwd=tmp_path,
            env=full_env,
            capture_output=True,
            text=True,
            timeout=120,
        )
        lines = proc.stdout.strip().splitlines()
        try:
            proc.result = json.loads(lines[-1]) if lines else None
        except json.JSONDecodeError:
            proc.result = None
        return proc

    return run


@pytest.fixture(scope="session")
def subclasses_rejected():
    """Whether the normal build rejects subclasses of builtin types (the default)."""
    from velkor import _frametest

    class S(str):
        pass

    try:
        _frametest.echo_str(None, S("x"))
    except TypeError:
        return True
    return False
