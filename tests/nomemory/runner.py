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
import subprocess
import sys
import uuid
import warnings
from pathlib import Path

import calls_mlflow

HERE = Path(__file__).resolve().parent
TESTS = HERE.parent
CHILD_PATH = [HERE, TESTS, TESTS / "mlflow", TESTS / "modelshim"]

PROFILES = {
    # long_dense: the first allocations of a long call, each tried;
    # long_cap: at most this many further ones, evenly spread to its last;
    # recover: fresh-process import checks per module and mode.
    # restarts: new processes for the "one" import sweep (below).
    "light": {"long_dense": 120, "long_cap": 30, "recover": 2, "restarts": 12},
    "full": {"long_dense": 3000, "long_cap": 1500, "recover": 12, "restarts": 500},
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


def run_job(job, workdir):
    """Runs one child; returns (its results, None) or, when it did not
    finish, (the results it gave, a description of the crash)."""
    progress = Path(workdir) / f"progress-{uuid.uuid4().hex}.txt"
    job = {**job, "progress": str(progress), "workdir": str(workdir)}
    try:
        proc = subprocess.run([sys.executable, "-P", str(HERE / "harness.py"), json.dumps(job)],
                              cwd=workdir, env=_child_env(), capture_output=True, text=True,
                              timeout=TIMEOUT)
        returncode, stderr = proc.returncode, proc.stderr
    except subprocess.TimeoutExpired as expired:
        returncode, stderr = f"killed after {TIMEOUT} s", expired.stderr
    lines = progress.read_text().splitlines() if progress.exists() else []
    results = [json.loads(line[2:]) for line in lines if line.startswith("R ")]
    if returncode == 0 and lines and lines[-1] == "END":
        return results, None
    points = [line[2:].split("\t") for line in lines if line.startswith("P ")]
    crash = {"returncode": returncode, "stderr": _tail(stderr)}
    finished = {(r["name"], r["mode"]) for r in results}
    if points and tuple(points[-1][:2]) not in finished:
        what, mode, n = points[-1]
        crash.update(what=what, mode=mode, n=int(n))
    return results, crash


def describe_crash(crash):
    where = (f"{crash['what']}, mode {crash['mode']}, allocation {crash['n']}"
             if "what" in crash else "before the first attempt")
    return (f"the child process ended ({crash['returncode']}) at {where}; "
            f"its stderr ends:\n{crash['stderr']}")


def run_calls(items, workdir):
    """{(scenario name, mode): result} for the given pairs (scenarios of one
    table), in as few children as crashes allow."""
    profile = PROFILES[profile_name()]
    remaining, results = list(items), {}
    while remaining:
        done, crash = run_job({"kind": "calls", "items": remaining, "profile": profile}, workdir)
        results.update(((r["name"], r["mode"]), r) for r in done)
        remaining = [item for item in remaining if item not in results]
        if crash is None:
            break
        culprits = [(crash["what"], crash["mode"])] if "what" in crash else remaining
        for item in culprits:
            results[item] = {"crash": crash}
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
    if "from" in modes:
        done, crash = run_job({**job, "mode": "from", "start": 1}, workdir)
        if crash:
            return {"from": {"crash": crash}}
        sweeps["from"] = done[0]
        end = done[0]["imported_at"]
    if "one" in modes:
        sweeps["one"] = _sweep_import_one(job, end, workdir)
    return sweeps


def _sweep_import_one(job, end, workdir):
    one = {"attempts": 0, "problem_count": 0, "problems": [], "outcomes": {}, "survived": []}
    start, at_once = 1, 0
    for _ in range(PROFILES[profile_name()]["restarts"]):
        done, crash = run_job({**job, "mode": "one", "start": start}, workdir)
        if crash:
            one["crash"] = crash
            return one
        merge(one, done[0])
        imported_at = done[0]["imported_at"]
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
    for mode in ("from", "one"):
        for n in recover_points(end, PROFILES[profile_name()]["recover"]):
            done, crash = run_job({"kind": "recover", "module": module, "mode": mode, "n": n},
                                  workdir)
            checks.append((mode, n, {"crash": crash} if crash else done[0]))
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
