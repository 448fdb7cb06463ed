"""The runner's reading of a child's end: which library a crash happened in
(faulthandler's dump, as 3.11 to 3.13 and as 3.14 on write it), whether it
is a scenario's known foreign crash, and a child that blocks for good
failing with its stack instead of hanging the run."""

import subprocess
import sys
import textwrap

import pytest

import runner
import scenarios
from patience import patience

SITE = "/venv/lib/python3.14/site-packages"
HARNESS = '  File "/work/tests/nomemory/harness.py", line 60 in armed'
C_STACK = f"""\
Current thread's C stack trace (most recent call first):
  Binary file "/venv/bin/python", at _Py_DumpStack+0x4a [0x49b2f9]
  Binary file "{SITE}/pyarrow/libarrow_python.so.2100", at +0x1f5d2a [0x7f2c41df5d2a]
  Binary file "/venv/bin/python", at PyDict_Contains+0x1c [0x4c1a2c]
"""
EXTENSIONS = "\nExtension modules: numpy._core._multiarray_umath, pyarrow.lib (total: 2)\n"


def dump(*threads, c_stack=""):
    """faulthandler's report of a segfault: `threads` are (header, frames)."""
    stacks = "\n".join(f"{header} (most recent call first):\n" + "".join(f"{f}\n" for f in frames)
                       for header, frames in threads)
    return f"Fatal Python error: Segmentation fault\n\n{stacks}\n{c_stack}{EXTENSIONS}"


IN_PYARROW = [f'  File "{SITE}/pyarrow/pandas_compat.py", line 600 in dataframe_to_arrays',
              f'  File "{SITE}/mlflow/pyfunc/__init__.py", line 800 in predict', HARNESS]
IN_HARNESS = [HARNESS, '  File "/work/tests/nomemory/harness.py", line 240 in attempt']
IN_MLFLOW = [f'  File "{SITE}/mlflow/tracing/provider.py", line 1118 in wrapper']

CASES = {
    "3.13: in a library": (dump(("Current thread 0x00007f0d1c9f6740", IN_PYARROW)), "pyarrow"),
    "3.13: in our call": (dump(("Current thread 0x00007f0d1c9f6740", IN_HARNESS)), None),
    "3.13: another thread in a library": (
        dump(("Thread 0x00007f0d0a1ff6c0", IN_MLFLOW),
             ("Current thread 0x00007f0d1c9f6740", IN_HARNESS)), None),
    "3.14: in a library, then the C stack": (
        dump(("Current thread 0x00007f2c4a2f6200 [python]", IN_PYARROW), c_stack=C_STACK),
        "pyarrow"),
    "3.14: in our call, then a C stack through a library": (
        dump(("Current thread 0x00007f2c4a2f6200 [python]", IN_HARNESS), c_stack=C_STACK), None),
    "3.14: threads after the one that crashed": (
        dump(("Current thread 0x00007f2c4a2f6200 [python]", IN_PYARROW),
             ("Thread 0x00007f2c3bfff6c0 [Thread-1 (run)]", IN_HARNESS), c_stack=C_STACK),
        "pyarrow"),
    "only the thread that crashed": (dump(("Stack", IN_PYARROW)), "pyarrow"),
    "no Python frame": (dump(("Current thread 0x00007f2c4a2f6200 [python]",
                              ["  <no Python frame>"]), c_stack=C_STACK), None),
    "no dump": ("Killed\n", None),
}


@pytest.mark.parametrize("stderr, library", CASES.values(), ids=CASES)
def test_crashed_in_reads_the_crashing_threads_python_stack(stderr, library):
    assert runner._crashed_in(stderr) == library
    stacks = runner._python_stacks(stderr)
    assert "Binary file" not in stacks and "Extension modules" not in stacks
    assert all(line in stacks for line in stderr.splitlines() if line.startswith('  File "'))


def test_a_child_blocked_for_good_ends_with_its_stack(tmp_path, monkeypatch):
    # Blocked on a lock it holds itself, after one line of progress.
    script = textwrap.dedent("""\
        import faulthandler, sys, threading
        faulthandler.enable()
        open(sys.argv[1], "a").write("P started\\n")
        held = threading.Lock()
        held.acquire()
        def wait_for_the_lock():
            held.acquire()
        wait_for_the_lock()
    """)
    monkeypatch.setattr(runner, "STALL", 2)
    monkeypatch.setattr(runner, "STALL_POLL", 0.2)
    progress = tmp_path / "progress.txt"
    returncode, stderr = runner._run_child([sys.executable, "-c", script, str(progress)],
                                           progress, tmp_path)
    assert returncode.startswith("-6, aborted: blocked"), (returncode, stderr)
    assert 'line 7 in wait_for_the_lock' in runner._python_stacks(stderr), stderr


def test_a_server_reply_written_at_once_with_the_childs_pid_is_read(tmp_path, monkeypatch):
    # A child that ends at once: the server's two lines (the child's pid, its
    # return code) reach the pipe together, and both must be taken.
    script = textwrap.dedent("""\
        import json, os, sys
        for line in sys.stdin:
            os.write(1, (json.dumps({"pid": os.getpid()}) + "\\n"
                         + json.dumps({"returncode": 0}) + "\\n").encode())
    """)
    # A hang guard: the replies come when the child has started, however
    # slowly (a free-threaded 3.13 under emulation on busy cores takes
    # seconds). The child leads its own process group, as the server does.
    monkeypatch.setattr(runner, "TIMEOUT", patience(60))
    monkeypatch.setattr(runner, "STALL_POLL", 0.2)
    server = object.__new__(runner.ImportServer)
    server.workdir, server.log, server.unread = tmp_path, tmp_path / "server.txt", b""
    server.proc = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, bufsize=0, start_new_session=True)
    with server:
        for _ in range(3):
            job = {"progress": str(tmp_path / "progress.txt")}
            assert server.run(job) == (0, "")


MINOR = sys.version_info[1]
IN_NAME_PATTERN = (r'File "[^"]*/site-packages/google/protobuf/internal/enum_type_wrapper\.py", '
                   r'line \d+ in Name')
IN_NAME = f'  File "{SITE}/google/protobuf/internal/enum_type_wrapper.py", line 40 in Name'
KNOWN = {
    "that frame, that signal": ((MINOR,), 11, IN_NAME, "protobuf"),
    "another version": ((MINOR + 1,), 11, IN_NAME, None),
    "aborted, not a segfault": ((MINOR,), 6, IN_NAME, None),
    "another function there": ((MINOR,), 11, IN_NAME.replace(" in Name", " in Value"), None),
    "no Python frame": ((MINOR,), 11, None, None),
}


@pytest.mark.parametrize("minors, signal, frame, where", KNOWN.values(), ids=KNOWN)
def test_known_crash_takes_only_its_version_signal_and_frame(minors, signal, frame, where):
    scenario = scenarios.Scenario("s", (), lambda ctx: None,
                                  crashes=[(minors, 11, IN_NAME_PATTERN, "protobuf")])
    assert scenarios.known_crash(scenario, signal, frame) == where
