import json
import os
import subprocess
import sys
import sysconfig
import textwrap
import threading
from pathlib import Path

import pytest

import pgserver
from frozenheap import frozen_heap  # noqa: F401  (applies to every test module)
from leakcheck import assert_no_leak
from patience import patience

REPO_ROOT = Path(__file__).resolve().parent.parent

if sysconfig.get_config_var("Py_GIL_DISABLED"):
    # 3.13's free-threaded build keeps objects differently once a second
    # thread has started (classes, functions and code objects made from then
    # on are immortal). A service runs threads: so does every test, from the
    # start, whichever tests run before it.
    _first = threading.Thread(target=lambda: None)
    _first.start()
    _first.join()


# Running on several cores (pytest-xdist, `-n 2 --dist loadgroup`): each
# worker makes the session and module fixtures of the tests it runs. The
# tests of each of these groups of files run on one worker, so that what
# they share and is slow to make is made once per run: a server, the logged
# models, a sweep that one child process runs for many tests, a build.
# Every other test goes to whichever worker is free.
XDIST_GROUPS = {
    "mlflow store": [  # tests/mlflow/conftest.py: the store, the S3 server, the models
        "mlflow/test_mlflow_artifact_size.py",
        "mlflow/test_mlflow_concurrency.py",
        "mlflow/test_mlflow_detection.py",
        "mlflow/test_mlflow_evaluate_model.py",
        # and the other tests that import PyTorch
        "mlflow/test_mlflow_errors.py",
        "mlflow/test_mlflow_leaks.py",
        "mlflow/test_mlflow_loaders_evaluators.py",
    ],
    "mlflow initialisations": ["mlflow/test_mlflow_module.py"],
    "mlflow server": ["mlflow/test_mlflow_tracking_server.py"],  # the servers, the models
    "service example": ["examples/test_service.py"],
    "fuzz S3 server": ["fuzz/test_fuzz_mlflow.py"],
    "postgres": ["sqlforge/test_postgres.py", "sqlforge/test_postgres_drivers.py",
                 "sqlforge/test_quoting_corpus.py"],
    "nomemory calls": ["nomemory/test_nomemory_calls.py"],  # call_results: by table
    "nomemory imports": ["nomemory/test_nomemory_init.py"],  # import_sweeps: by module
    "packaging": ["packaging/test_packaging.py"],  # the sdist and the release wheel
    "process pool": ["processes/test_processes.py"],
    "mypy": ["typing/test_typing.py"],
}
_GROUP_OF_FILE = {f"tests/{path}": group for group, paths in XDIST_GROUPS.items()
                  for path in paths}


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_make_scheduler(config, log):
    """`--dist loadgroup` with the groups above. (pytest-xdist 3.8 finds the
    groups of xdist_group marks by a suffix it adds to the test ids, which
    pytest 9.2 no longer takes.) Groups go out first, the largest first."""
    if config.getoption("dist") != "loadgroup":
        return None
    from xdist.scheduler import LoadScopeScheduling

    class FileGroups(LoadScopeScheduling):
        def _split_scope(self, nodeid):
            return _GROUP_OF_FILE.get(nodeid.partition("::")[0], nodeid)

    return FileGroups(config, log)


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
            timeout=patience(120),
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


@pytest.fixture(scope="session")
def postgres_server():
    """Connection settings of a private PostgreSQL server for this session
    (tests/pgserver.py): dict(host, port, user, dbname)."""
    with pgserver.postgres_server() as settings:
        yield settings


@pytest.fixture(scope="session")
def engine(postgres_server):
    """An SQLAlchemy engine over psycopg 3, in autocommit mode: whatever a
    statement does to the database stays done. (SQLAlchemy is imported here,
    by the tests that use a database: the refcount session has none.)"""
    import sqlalchemy

    eng = sqlalchemy.create_engine(pgserver.url(postgres_server), isolation_level="AUTOCOMMIT")
    yield eng
    eng.dispose()

