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
import uuid
import warnings
from pathlib import Path

import calls_mlflow
import scenarios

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
TIMEOUT = 1800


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
            self.proc = subprocess.Popen(
                [sys.executable, "-P", str(HERE / "harness.py"), "--serve", module],
                cwd=workdir, env=_child_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=log, text=True, start_new_session=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.log.unlink(missing_ok=True)

    def run(self, job):
        """Runs `job` in a child: (its return code, its output)."""
        output = self.workdir / f"output-{uuid.uuid4().hex}.txt"
        try:
            self.proc.stdin.write(json.dumps({**job, "output": str(output)}) + "\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass  # the server has ended: the reply below is empty
        ready, _, _ = select.select([self.proc.stdout], [], [], TIMEOUT)
        reply = self.proc.stdout.readline() if ready else None
        if reply:
            returncode = json.loads(reply)["returncode"]
        elif reply is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            returncode = f"killed after {TIMEOUT} s"
        else:  # the server itself failed (in the imports before any child)
            returncode, output = self.proc.wait(), self.log
        text = output.read_text(errors="replace") if output.exists() else ""
        if output != self.log:
            output.unlink(missing_ok=True)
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
        try:
            proc = subprocess.run([sys.executable, "-P", str(HERE / "harness.py"), json.dumps(job)],
                                  cwd=workdir, env=_child_env(), capture_output=True, text=True,
                                  timeout=TIMEOUT)
            returncode, stderr = proc.returncode, proc.stderr
        except subprocess.TimeoutExpired as expired:
            returncode, stderr = f"killed after {TIMEOUT} s", expired.stderr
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
    crash = {"returncode": returncode, "stderr": _tail(stderr)}
    finished = {(r["name"], r["mode"]) for r in report["results"]}
    if points and tuple(points[-1][:2]) not in finished:
        what, mode, n = points[-1]
        crash.update(what=what, mode=mode, n=int(n), library=_crashed_in(stderr))
    report["crash"] = crash
    return report


_SITE = re.compile(r'File "[^"]*/site-packages/([\w]+)/')


def _crashed_in(stderr):
    """The package of the innermost Python frame of the crash's stack
    (faulthandler's dump), when it lies in site-packages."""
    if isinstance(stderr, bytes):
        stderr = stderr.decode(errors="replace")
    dump = (stderr or "").rpartition("most recent call first):")[2].lstrip().splitlines()
    found = _SITE.match(dump[0].strip()) if dump else None
    return found.group(1) if found else None


def describe_crash(crash):
    where = (f"{crash['what']}, mode {crash['mode']}, allocation {crash['n']}"
             if "what" in crash else "before the first attempt")
    return (f"the child process ended ({crash['returncode']}) at {where}; "
            f"its stderr ends:\n{crash['stderr']}")


def run_calls(items, workdir):
    """{(scenario name, mode): result} for the given pairs (scenarios of one
    table), in as few children as crashes allow. A crash in a library the
    scenario names in `foreign` is noted in the result ("foreign_crashes")
    and the sweep goes on after it in a new child, up to the profile's
    "foreign" times per scenario (then its sweep stops there, with a
    warning)."""
    cap = PROFILES[profile_name()]["foreign"]
    job = {"kind": "calls", "profile": PROFILES[profile_name()], "resume": {}, "hints": {},
           "crashed": {}}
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
        if crash["library"] not in scenarios.by_name(name).foreign:
            results.update((item, {"crash": crash}) for item in its)
        elif len(foreign.get(its[0], [])) >= cap:
            for item in its:
                warnings.warn(f"{name} [{item[1]}]: the sweep stopped after {cap} crashes in "
                              f"foreign libraries: {foreign[item]}", stacklevel=2)
                finish(item, stopped=True)
        else:  # go on after the foreign crash
            for item in its:
                foreign.setdefault(item, []).append({"n": n, "library": crash["library"]})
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
