"""The test process's side: runs harness.py in child processes of this
interpreter and reads their progress files, so that a crash becomes a
result naming the call, the mode and the allocation number.

VELKOR_NOMEMORY_SWEEP=full widens the sampled sweeps of the long MLflow
calls and the fresh-process import checks (for the memory-check runs); the
default "light" profile keeps the plain suite short. Short calls and
import sweeps try every allocation in both profiles.
"""

import json
import os
import re
import select
import signal
import subprocess
import sys
import time
import uuid
import warnings
from pathlib import Path

import calls_mlflow
import scenarios
from patience import patience

HERE = Path(__file__).resolve().parent
TESTS = HERE.parent
CHILD_PATH = [HERE, TESTS, TESTS / "mlflow", TESTS / "modelshim"]

PROFILES = {
    # long_dense: the first allocations of a long call, each tried;
    # long_cap: at most this many further ones, evenly spread to its last;
    # recover: fresh-process import checks per module and mode.
    # restarts: new processes for the "one" import sweep (below).
    # foreign: new processes after crashes in foreign libraries (run_calls).
    "light": {"long_dense": 120, "long_cap": 30, "recover": 2, "restarts": 120, "foreign": 6},
    "full": {"long_dense": 3000, "long_cap": 1500, "recover": 12, "restarts": 1000,
             "foreign": 200},
}
# A failure the import survives lets it succeed early ("one" mode); the
# sweep then goes on in a new process, up to the profile's "restarts" times:
# stopping there fails the full profile and warns in the light one.
# Without the end of the "from" sweep: imports that succeed at their first
# attempt, in a row, that end the "one" sweep.
IMMEDIATE_IMPORTS = 3
TIMEOUT = round(patience(1800))
# A child that has written no progress for this long, its main thread
# waiting (not runnable) and using no CPU time throughout, is blocked for
# good: it fails like a crash, with its stacks (Watch). Checked every
# STALL_POLL seconds.
STALL = round(patience(300))
STALL_POLL = 5
# How long a child that got SIGABRT has to write its dump and end.
ABORT_GRACE = round(patience(60))


def profile_name():
    name = os.environ.get("VELKOR_NOMEMORY_SWEEP", "light")
    if name not in PROFILES:
        raise ValueError(f"VELKOR_NOMEMORY_SWEEP={name!r}: expected one of {sorted(PROFILES)}")
    return name


def _child_env():
    env = {k: v for k, v in os.environ.items() if k != "VELKOR_FRAMETEST_INIT"}
    env["PYTHONPATH"] = os.pathsep.join(str(p) for p in CHILD_PATH)
    env.update(calls_mlflow.ENVIRONMENT)
    return env


def _tail(text, lines=40):
    if isinstance(text, bytes):
        text = text.decode(errors="replace")
    return "\n".join((text or "").splitlines()[-lines:])


class ImportServer:
    """A `harness.py --serve <module>` process, which forks the children of
    the module's import checks once it has imported what the module imports
    (harness.serve): the import of MLflow, pandas and boto3 that each new
    child would repeat costs more than most of its checks."""

    def __init__(self, module, workdir):
        self.workdir = Path(workdir)
        self.log = self.workdir / f"server-{uuid.uuid4().hex}.txt"
        with open(self.log, "w") as log:
            # Its replies are read unbuffered (_reply): a buffered readline
            # after select() could take the pid line and the return code
            # line at once, and the next select() would wait for a line
            # already read.
            self.proc = subprocess.Popen(
                [sys.executable, "-P", str(HERE / "harness.py"), "--serve", module],
                cwd=workdir, env=_child_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=log, bufsize=0, start_new_session=True)
        self.unread = b""  # what the server wrote after the last line taken

    def _reply(self, timeout):
        """The server's next line (decoded, with its newline); "" once its
        output has ended; None when none came within `timeout` seconds."""
        while b"\n" not in self.unread:
            ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
            if not ready:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                line, self.unread = self.unread, b""
                return line.decode()
            self.unread += chunk
        line, _, self.unread = self.unread.partition(b"\n")
        return line.decode() + "\n"

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.proc.wait(timeout=patience(60))
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.log.unlink(missing_ok=True)

    def run(self, job):
        """Runs `job` in a child: (its return code, its output)."""
        output = self.workdir / f"output-{uuid.uuid4().hex}.txt"
        try:
            self.proc.stdin.write((json.dumps({**job, "output": str(output)}) + "\n").encode())
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass  # the server has ended: the reply below is empty
        watch, started = None, time.monotonic()
        while True:
            reply = self._reply(STALL_POLL)
            if reply and "pid" in json.loads(reply):  # the child it forked for the job
                watch = Watch(json.loads(reply)["pid"], job["progress"])
                continue
            if reply is not None:
                break
            if watch.check() if watch else time.monotonic() - started > TIMEOUT:
                os.killpg(self.proc.pid, signal.SIGKILL)
                break
        if reply:
            returncode = json.loads(reply)["returncode"]
        elif reply is None:
            returncode = "killed"
        else:  # the server itself failed (in the imports before any child)
            returncode, output = self.proc.wait(), self.log
        text = output.read_text(errors="replace") if output.exists() else ""
        if output != self.log:
            output.unlink(missing_ok=True)
        if watch:
            returncode = watch.returncode(returncode)
        return returncode, text


def run_job(job, workdir, server=None):
    """Runs one child (a new process, or one the ImportServer `server`
    forks); returns what it reported: {"results": [...], "problems":
    {(name, mode): [...]}, "hints": {name: {...}}, "crash": None or a
    description of how it ended}."""
    progress = Path(workdir) / f"progress-{uuid.uuid4().hex}.txt"
    job = {**job, "progress": str(progress), "workdir": str(workdir)}
    if server:
        returncode, stderr = server.run(job)
    else:
        returncode, stderr = _run_child([sys.executable, "-P", str(HERE / "harness.py"),
                                         json.dumps(job)], progress, workdir)
    lines = progress.read_text().splitlines() if progress.exists() else []
    progress.unlink(missing_ok=True)
    report = {"results": [], "problems": {}, "hints": {}, "crash": None, "points": {}}
    for line in lines:
        kind, _, data = line.partition(" ")
        if kind == "P":
            key = tuple(data.split("\t")[:2])
            report["points"][key] = report["points"].get(key, 0) + 1
        elif kind == "R":
            report["results"].append(json.loads(data))
        elif kind == "X":
            name, mode, problem = json.loads(data)
            report["problems"].setdefault((name, mode), []).append(problem)
        elif kind == "H":
            name, hint = json.loads(data)
            report["hints"].setdefault(name, {}).update(hint)
    if returncode == 0 and lines and lines[-1] == "END":
        return report
    points = [line[2:].split("\t") for line in lines if line.startswith("P ")]
    crash = {"returncode": returncode, "stderr": _tail(stderr), "stacks": _python_stacks(stderr)}
    finished = {(r["name"], r["mode"]) for r in report["results"]}
    if points and tuple(points[-1][:2]) not in finished:
        what, mode, n = points[-1]
        crash.update(what=what, mode=mode, n=int(n), library=_crashed_in(stderr),
                     frame=_innermost(stderr))
    report["crash"] = crash
    return report


def _run_child(command, progress, workdir):
    """Runs `command` (harness.py and its job) in a new process, watched
    (Watch) with its progress file: (its return code, its stderr)."""
    output = Path(workdir) / f"stderr-{uuid.uuid4().hex}.txt"
    try:
        with open(output, "w") as stderr:
            proc = subprocess.Popen(command, cwd=workdir, env=_child_env(),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=stderr)
        watch = Watch(proc.pid, progress)
        while True:
            try:
                returncode = proc.wait(timeout=STALL_POLL)
                break
            except subprocess.TimeoutExpired:
                pass
            if watch.check():
                proc.kill()
                proc.wait()
                returncode = "killed"
                break
        return watch.returncode(returncode), output.read_text(errors="replace")
    finally:
        output.unlink(missing_ok=True)


def _main_thread(pid):
    """(state, CPU time in clock ticks) of the main thread of process `pid`
    (/proc's: "S" while it waits, "R" while it runs or could), or None once
    it has gone."""
    try:
        stat = Path(f"/proc/{pid}/task/{pid}/stat").read_text()
    except OSError:
        return None
    # The fields after the command, which may hold spaces, in parentheses.
    fields = stat.rpartition(")")[2].split()
    return fields[0], int(fields[11]) + int(fields[12])


class Watch:
    """Watches a child for a stall and for TIMEOUT: then sends it SIGABRT,
    for which faulthandler dumps the stacks of its threads before it ends.
    Stalled: for STALL seconds, no progress written, and its main thread
    waiting at every look, with no CPU time used (a thread that could run
    but gets no CPU on a busy machine does not count)."""

    def __init__(self, pid, progress):
        self.pid, self.progress = pid, Path(progress)
        self.started = time.monotonic()
        self.seen, self.since = self._state(), self.started
        self.aborted = None  # (when, why)

    def _state(self):
        try:
            size = self.progress.stat().st_size
        except OSError:
            size = None
        return size, _main_thread(self.pid)

    def check(self):
        """Called every STALL_POLL seconds while the child runs; returns
        whether to kill it outright (it has not ended ABORT_GRACE seconds
        after SIGABRT)."""
        now = time.monotonic()
        if self.aborted:
            return now - self.aborted[0] > ABORT_GRACE
        state = self._state()
        waiting = state[1] is not None and state[1][0] == "S"
        if state != self.seen or not waiting:
            self.seen, self.since = state, now
        if waiting and now - self.since >= STALL:
            why = f"blocked, with no progress and no CPU time in its main thread for {STALL} s"
        elif now - self.started > TIMEOUT:
            why = f"still running after {TIMEOUT} s"
        else:
            return False
        self.aborted = (now, why)
        try:
            os.kill(self.pid, signal.SIGABRT)
        except ProcessLookupError:
            pass
        return False

    def returncode(self, returncode):
        return returncode if self.aborted is None else f"{returncode}, aborted: {self.aborted[1]}"


_SITE = re.compile(r'File "[^"]*/site-packages/(\w+)/')
# faulthandler's header of a thread's Python stack: "Current thread 0x..."
# for the thread that crashed ("Stack" when it dumps that one alone),
# "Thread 0x..." for the others. From 3.14 the thread's name follows its
# number, and the crashing thread's C stack follows the Python stacks.
_HEADER = re.compile(r"(?:(Current thread|Thread) 0x[0-9a-f]+(?: \[.*\])?|Stack) "
                     r"\(most recent call first\):")


def _python_stacks(stderr, lines=60):
    """The Python stacks of faulthandler's dump (headers and frames)."""
    kept, inside = [], False
    for line in (stderr or "").splitlines():
        if _HEADER.fullmatch(line):
            inside = True
            kept.append(line)
        elif inside and line.startswith("  "):
            kept.append(line)
        else:
            inside = False
    return "\n".join(kept[:lines])


def _innermost(stderr):
    """The innermost Python frame of the crashing thread's stack in
    faulthandler's dump (a line of it), or None."""
    if isinstance(stderr, bytes):
        stderr = stderr.decode(errors="replace")
    innermost = None
    lines = (stderr or "").splitlines()
    for line, after in zip(lines, lines[1:]):
        header = _HEADER.fullmatch(line)
        if header and header.group(1) != "Thread":
            innermost = after
    return innermost


def _crashed_in(stderr):
    """The package of the innermost Python frame of the crashing thread's
    stack (faulthandler's dump), when it lies in site-packages."""
    innermost = _innermost(stderr)
    found = _SITE.match(innermost.strip()) if innermost else None
    return found.group(1) if found else None


def describe_crash(crash):
    where = (f"{crash['what']}, mode {crash['mode']}, allocation {crash['n']}"
             if "what" in crash else "before the first attempt")
    # From 3.14 the C stack follows the Python stacks, which the end of
    # stderr may then leave out.
    stacks = (f"its Python stacks:\n{crash['stacks']}\n"
              if crash.get("stacks") and crash["stacks"] not in crash["stderr"] else "")
    return (f"the child process ended ({crash['returncode']}) at {where}; "
            f"{stacks}its stderr ends:\n{crash['stderr']}")


def run_calls(items, workdir, hints=None):
    """{(scenario name, mode): result} for the given pairs (scenarios of one
    table), in as few children as crashes allow. A crash in a library the
    scenario names in `foreign`, or one of its known `crashes`, is noted in
    the result ("foreign_crashes") and the sweep goes on after it in a new
    child, up to the profile's "foreign" times per scenario (then its sweep
    stops there, with a warning). `hints`: {scenario name: {"count": ...}}
    fixes the allocation count of long calls, and with it their points."""
    cap = PROFILES[profile_name()]["foreign"]
    job = {"kind": "calls", "profile": PROFILES[profile_name()], "resume": {},
           "hints": {name: dict(hint) for name, hint in (hints or {}).items()}, "crashed": {}}
    remaining, results, problems, foreign, points = list(items), {}, {}, {}, {}

    def finish(item, **result):
        found = problems.get(item, [])
        results[item] = {"name": item[0], "mode": item[1], "attempts": points.get(item, 0),
                         **result, "problems": found, "problem_count": len(found),
                         "foreign_crashes": foreign.get(item, [])}

    while remaining:
        report = run_job({**job, "items": remaining}, workdir)
        for key, found in report["problems"].items():
            problems.setdefault(key, []).extend(found)
        for key, count in report["points"].items():
            points[key] = points.get(key, 0) + count
        for name, hint in report["hints"].items():
            job["hints"].setdefault(name, {}).update(hint)
        for result in report["results"]:
            finish((result["name"], result["mode"]), **{k: v for k, v in result.items()
                                                          if k != "attempts"})
        remaining = [item for item in remaining if item not in results]
        crash = report["crash"]
        if crash is None or not remaining:
            break
        if "what" not in crash:
            results.update((item, {"crash": crash}) for item in remaining)
            break
        name, mode, n = crash["what"], crash["mode"], crash["n"]
        its = [i for i in remaining if i[0] == name and (i[1] == mode or mode == "count")]
        scenario = scenarios.by_name(name)
        signal_number = -crash["returncode"] if isinstance(crash["returncode"], int) else None
        known = scenarios.known_crash(scenario, signal_number, crash["frame"])
        if crash["library"] not in scenario.foreign and not known:
            results.update((item, {"crash": crash}) for item in its)
        elif len(foreign.get(its[0], [])) >= cap:
            for item in its:
                warnings.warn(f"{name} [{item[1]}]: the sweep stopped after {cap} crashes in "
                              f"foreign libraries: {foreign[item]}", stacklevel=2)
                finish(item, stopped=True)
        else:  # go on after the foreign crash
            for item in its:
                foreign.setdefault(item, []).append({"n": n, "library": known or crash["library"],
                                                     "frame": (crash["frame"] or "").strip()})
            if mode == "count":
                job["crashed"].setdefault(name, []).append(n)
            else:
                job["resume"].setdefault(name, {})[mode] = n + 1
        remaining = [item for item in remaining if item not in results]
    return results


def merge(into, result):
    into["attempts"] += result["attempts"]
    for where, count in result.get("tolerated", {}).items():
        tolerated = into.setdefault("tolerated", {})
        tolerated[where] = tolerated.get(where, 0) + count
    into["problem_count"] += result["problem_count"]
    into["problems"] += result["problems"]
    for kind, count in result["outcomes"].items():
        into["outcomes"][kind] = into["outcomes"].get(kind, 0) + count


def sweep_import(module, modes, workdir):
    """The import sweep in each of `modes`: {mode: result}. The "one" sweep
    goes on in a new process each time the import survives its failure
    early (the result lists those allocations as "survived"): up to where
    "from" got through, or without that until the import succeeds at once
    a few times in a row."""
    job = {"kind": "import-sweep", "module": module}
    sweeps, end = {}, None
    with ImportServer(module, workdir) as server:
        if "from" in modes:
            report = run_job({**job, "mode": "from", "start": 1}, workdir, server)
            if report["crash"]:
                return {"from": {"crash": report["crash"]}}
            sweeps["from"] = report["results"][0]
            end = sweeps["from"]["imported_at"]
        if "one" in modes:
            sweeps["one"] = _sweep_import_one(job, end, workdir, server)
    return sweeps


def _sweep_import_one(job, end, workdir, server):
    one = {"attempts": 0, "problem_count": 0, "problems": [], "outcomes": {}, "survived": []}
    start, at_once = 1, 0
    for _ in range(PROFILES[profile_name()]["restarts"]):
        report = run_job({**job, "mode": "one", "start": start}, workdir, server)
        if report["crash"]:
            one["crash"] = report["crash"]
            return one
        merge(one, report["results"][0])
        imported_at = report["results"][0]["imported_at"]
        at_once = at_once + 1 if imported_at == start else 0
        if (imported_at >= end) if end else at_once == IMMEDIATE_IMPORTS:
            one["imported_at"] = imported_at
            return one
        one["survived"].append(imported_at)
        start = imported_at + 1
    one["reached"] = start - 1
    stopped = (f"{job['module']}: the 'one' import sweep stopped at allocation {start - 1} "
               f"after {len(one['survived'])} failures the import survived")
    if profile_name() == "full":
        one["problems"].append({"problem": stopped})
        one["problem_count"] += 1
    else:
        warnings.warn(f"{stopped} (VELKOR_NOMEMORY_SWEEP=full goes on)", stacklevel=2)
    return one


def recover_points(end, count):
    """`count` allocation numbers evenly spread over 1..end-1."""
    if end <= 1:
        return []
    step = max(1, (end - 1) // (count + 1))
    return sorted({min(end - 1, step * (i + 1)) for i in range(count)})


def recover_imports(module, end, workdir):
    """Fresh processes whose first import fails at one allocation: the
    second must succeed and the module work. [(mode, n, result)]."""
    checks = []
    with ImportServer(module, workdir) as server:
        for mode in ("from", "one"):
            for n in recover_points(end, PROFILES[profile_name()]["recover"]):
                report = run_job({"kind": "recover", "module": module, "mode": mode, "n": n},
                                 workdir, server)
                checks.append((mode, n, {"crash": report["crash"]} if report["crash"]
                               else report["results"][0]))
    return checks


def problems_of(result):
    """Readable lines for everything wrong in one result (none: clean)."""
    if "crash" in result:
        return [describe_crash(result["crash"])]
    lines = [f"{p.get('mode')} {p.get('n')}: {p['problem']}" for p in result["problems"]]
    hidden = result["problem_count"] - len(result["problems"])
    if hidden > 0:
        lines.append(f"... and {hidden} more")
    return lines


def assert_clean(result, what):
    lines = problems_of(result)
    assert not lines, f"{what}:\n" + "\n".join(lines)
