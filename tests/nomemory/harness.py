"""The child side of the allocation-failure tests: runs calls and imports of
the compiled modules under the interpreter's fault hook
(`_testcapi.set_nomemory`), in one of two modes for an allocation number N:

- "one":  only the N-th allocation after arming fails;
- "from": the N-th and every later allocation fails (up to FROM_WINDOW).

Run as `python -P harness.py <json job>` (runner.py builds the job), or as
`python -P harness.py --serve <module>`: the import checks of one module
(see `serve`). Before
each armed attempt the child appends "P <what>\\t<mode>\\t<N>" to the
progress file, so that a crash names its point; each finished item adds
"R <json>", and "END" closes a run that finished.

Judging an attempt (`judge`): it returns the reference value, or raises the
reference exception, or raises MemoryError or an exception whose chain holds
one (Python code that ran turned it into something else). Anything else, a
SystemError above all (the interpreter's report of a result returned with an
exception set, or of NULL returned without one), is a problem. After every
attempt the call runs again without the hook and must give the reference
(once a foreign lock the attempt left held, as a scenario's `left_held`
allows, is released).
"""

import ctypes
import faulthandler
import gc
import importlib
import json
import os
import re
import sys
import threading
import time

import _testcapi

import scenarios

ARM = _testcapi.set_nomemory
DISARM = _testcapi.remove_mem_hooks
# Problems kept per item; the count says how many there were in all.
KEPT_PROBLEMS = 12
# "from" mode fails this many allocations, not all of them: the interpreter
# (3.11 to 3.13) loops for as long as allocations fail when an exception
# unwinds to a handler at a bytecode offset above 256 (it retries boxing
# the offset in an int after the failure: foreign_faults.py unwind).
# Failing calls make far fewer attempts than this.
FROM_WINDOW = 20_000
# Allocations a call not marked long may make.
SHORT_CALL_LIMIT = 50_000
# Without the end that "from" mode found, "one" mode stops after this many
# attempts in a row that the failure did not touch.
CLEAN_RUN = 256


def armed(call, n, mode):
    """call() with allocation n failing ("one") or n and every later one
    ("from", up to FROM_WINDOW of them); returns (value or exception,
    raised). Nothing here allocates between arming and disarming but the
    call itself."""
    ARM(n - 1, n if mode == "one" else n - 1 + FROM_WINDOW)
    try:
        value = call()
    except BaseException as exc:  # noqa: BLE001 - every outcome is judged
        DISARM()
        return exc, True
    DISARM()
    return value, False


_err_occurred = ctypes.pythonapi.PyErr_Occurred
_err_occurred.restype = ctypes.c_void_p


def pending_exception():
    """The exception left set behind a returned value, if any: a call through
    ctypes' PyDLL raises whatever is pending once it returns."""
    try:
        _err_occurred()
    except BaseException as exc:  # noqa: BLE001
        return exc
    return None


def plain(call):
    """call() without the hook: ("returned", portable value) or ("raised", ...)."""
    try:
        value = call()
    except Exception as exc:  # noqa: BLE001
        return ("raised", type(exc).__qualname__, _text(exc))
    leaked = pending_exception()
    if leaked is not None:
        return ("leaked", type(leaked).__qualname__, _text(leaked))
    return ("returned", scenarios.portable(value))


def _text(exc):
    try:
        return str(exc)
    except Exception:  # noqa: BLE001 - a hostile argument's str()
        return "<str() failed>"


def chain(exc):
    """exc and the exceptions it was raised from or during, once each."""
    seen = []
    while exc is not None and not any(exc is s for s in seen):
        seen.append(exc)
        exc = exc.__cause__ or exc.__context__
    return seen


def describe(exc):
    return " <- ".join(f"{type(e).__qualname__}({_text(e)!r})" for e in chain(exc))


# What the interpreter raises instead of MemoryError, with no MemoryError in
# the chain, when an allocation fails: (type, message, where it comes from).
CONVERSIONS = [
    (RuntimeError, r"can't allocate (read |write )?lock",
     "_thread and io, for a lock they cannot allocate"),
    (TypeError, r"expected str, bytes or os\.PathLike object, not \w+|\w+: path should be "
     r"string, bytes, os\.PathLike(, integer)?( or integer| or None)?, not \w+",
     "os.fspath() and the os functions, in place of a failed look-up of __fspath__"),
    # Python code that fails while raising can lose its exception (all of
    # 3.11 to 3.13: foreign_faults.py lost). Our functions show as "<native
    # function ...>", and calls into them are always checked.
    (SystemError, r"error return without exception set|<function [\w.<>]+ at 0x[0-9a-f]+> "
     r"returned NULL without setting an exception",
     "the interpreter, for an exception a Python function lost while raising"),
    (SystemError, r"(<ufunc '\w+'>|<method '\w+' of 'numpy\.ufunc' objects>) returned NULL "
     r"without setting an exception",
     "numpy's ufuncs and their methods (reduce, ...), for an exception they lost"),
]


def _format_loses_message():
    """Whether this interpreter's PyErr_Format, when an allocation for the
    message fails, raises its exception with an empty message and no
    MemoryError (CPython 3.11.2, Debian 12's, not 3.11.7: foreign_faults.py
    format)."""
    for n in range(4):
        ARM(n, n + 1)
        try:
            len(0)
        except TypeError as exc:
            DISARM()
            if not _text(exc):
                return True
        except MemoryError:
            DISARM()
    return False


FORMAT_LOSES_MESSAGE = _format_loses_message()
FORMAT_FAULT = "the interpreter's PyErr_Format, which lost the message it failed to format"


def conversion(exc, extra=()):
    """Where `exc` comes from when it matches CONVERSIONS or `extra` (a
    scenario's own: (type name, pattern, where)), else None."""
    for kind, pattern, where in CONVERSIONS:
        if type(exc) is kind and re.fullmatch(pattern, _text(exc)):
            return where
    for kind, pattern, where in extra:
        if type(exc).__name__ == kind and re.fullmatch(pattern, _text(exc)):
            return where
    return None


def judge(outcome, raised, reference, tally=None):
    """None when the attempt behaved, else what went wrong."""
    if not raised:
        leaked = pending_exception()
        if leaked is not None:
            return f"returned a value with an exception set: {describe(leaked)}"
        got = ("returned", scenarios.portable(outcome))
        return None if got == reference else f"returned {got!r} instead of {reference!r}"
    causes = chain(outcome)
    extra = tally.converts if tally else ()
    converted = [where for where in (conversion(e, extra) for e in causes) if where]
    if any(isinstance(e, SystemError) and not conversion(e, extra) for e in causes):
        return f"raised {describe(outcome)}"
    if any(isinstance(e, MemoryError) for e in causes):
        return None
    if ("raised", type(outcome).__qualname__, _text(outcome)) == reference:
        return None
    if (FORMAT_LOSES_MESSAGE and not _text(outcome)
            and tuple(reference[:2]) == ("raised", type(outcome).__qualname__)):
        converted = [FORMAT_FAULT]
    if converted:
        if tally:
            tally.tolerate(converted[0])
        return None
    return f"raised {describe(outcome)} without a MemoryError in its chain"


class Progress:
    def __init__(self, path):
        self.fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    def point(self, what, mode, n):
        os.write(self.fd, f"P {what}\t{mode}\t{n}\n".encode())

    def result(self, result):
        os.write(self.fd, f"R {json.dumps(result)}\n".encode())

    def hint(self, name, hint):
        os.write(self.fd, f"H {json.dumps([name, hint])}\n".encode())

    def problem(self, name, mode, problem):
        # At once: a crash later in the sweep must not lose it.
        os.write(self.fd, f"X {json.dumps([name, mode, problem])}\n".encode())

    def end(self):
        os.write(self.fd, b"END\n")


class Tally:
    """Outcomes and problems of one item's attempts in one mode."""

    def __init__(self, name, mode, progress, converts=(), left_held=()):
        self.progress, self.converts, self.left_held = progress, converts, left_held
        self.result = {"name": name, "mode": mode, "attempts": 0, "outcomes": {},
                       "problems": [], "problem_count": 0}

    def count(self, outcome, raised):
        r = self.result
        r["attempts"] += 1
        kind = type(outcome).__qualname__ if raised else "returned"
        r["outcomes"][kind] = r["outcomes"].get(kind, 0) + 1

    def tolerate(self, where):
        tolerated = self.result.setdefault("tolerated", {})
        tolerated[where] = tolerated.get(where, 0) + 1

    def problem(self, mode, n, text):
        r = self.result
        r["problem_count"] += 1
        if len(r["problems"]) < KEPT_PROBLEMS:
            r["problems"].append({"mode": mode, "n": n, "problem": text})
            self.progress.problem(r["name"], r["mode"], r["problems"][-1])


def collect_now_and_then():
    # The collector is off while sweeping (it would run at arbitrary
    # allocations and shift the counts); garbage goes between attempts.
    if gc.get_count()[0] > 20000:
        gc.collect()


# ---------------------------------------------------------------- calls


def attempt(call, n, mode, reference, tally, progress):
    """One armed attempt and one plain call after it; returns whether the
    armed one got through untouched."""
    progress.point(tally.result["name"], mode, n)
    free = free_locks(tally.left_held)
    outcome, raised = armed(call, n, mode)
    tally.count(outcome, raised)
    problem = judge(outcome, raised, reference, tally)
    if problem:
        tally.problem(mode, n, problem)
    through = got_through(outcome, raised, reference)
    del outcome
    for where in release_left_held(free):
        tally.tolerate(where)
    after = plain(call)
    if after != reference:
        tally.problem(mode, n, f"without the hook afterwards: {after!r} instead of {reference!r}")
    collect_now_and_then()
    return through


def free_locks(left_held):
    return [(lock, where) for lock, where in left_held if not lock.locked()]


def release_left_held(free):
    """Releases the locks of `free` (free_locks before an attempt) that the
    attempt left held; returns their `where`s."""
    released = []
    for lock, where in free:
        if lock.locked():
            lock.release()
            released.append(where)
    return released


def got_through(outcome, raised, reference):
    """Whether an armed attempt ended as the plain call does, untouched by
    the hook: then no allocation it made failed (in "from" mode)."""
    if not raised:
        return ("returned", scenarios.portable(outcome)) == reference
    return (("raised", type(outcome).__qualname__, _text(outcome)) == reference
            and not any(isinstance(e, MemoryError) for e in chain(outcome)))


def reached_end(call, n, reference, progress, name, left_held=()):
    """Whether the call gets through with every allocation from n on failing:
    it makes fewer than n allocations."""
    progress.point(name, "count", n)
    free = free_locks(left_held)
    through = got_through(*armed(call, n, "from"), reference)
    release_left_held(free)
    return through


def allocation_count(call, reference, progress, name, crashed, left_held=()):
    """How many allocations the call makes (the first N that "from" N no
    longer stops), found by doubling and halving; `crashed`: where a
    foreign library crashed before (not through)."""
    def reached(n):
        return n not in crashed and reached_end(call, n, reference, progress, name, left_held)

    high = 1
    while not reached(high):
        high *= 2
    low = high // 2  # reached_end(low) is False, or low == 0
    while high - low > 1:
        middle = (low + high) // 2
        if reached(middle):
            high = middle
        else:
            low = middle
    return high - 1


def sampled_points(count, dense, cap):
    """1..dense, then at most `cap` points evenly spread up to `count`."""
    points = list(range(1, min(dense, count) + 1))
    rest = count - len(points)
    if rest > 0:
        stride = max(1, -(-rest // cap))
        points += list(range(len(points) + stride, count + 1, stride))
        if points[-1] != count:
            points.append(count)
    return points


def sweep_call(scenario, modes, context, job, progress):
    """Sweeps the call in each of `modes`, reporting a result per mode; a
    sweep the runner resumes (after a crash in a foreign library) starts at
    job["resume"][name][mode], with job["hints"][name] for what it knew."""
    profile = job["profile"]
    resume = job.get("resume", {}).get(scenario.name, {})
    hints = job.get("hints", {}).get(scenario.name, {})
    name = scenario.name
    call = scenario.make(context)
    plain(call)  # warms caches (imports, method caches, interned names)
    reference = plain(call)
    if reference[0] == "leaked" or plain(call) != reference:
        for mode in modes:
            tally = Tally(name, mode, progress)
            tally.problem(mode, None, f"unsteady without the hook: {reference!r}")
            progress.result(tally.result)
        return
    threads = [t.name for t in threading.enumerate()]
    gc.collect()
    gc.disable()
    try:
        points = None
        left_held = scenarios.left_held(scenario)
        if scenario.long:
            count = hints.get("count") or allocation_count(
                call, reference, progress, name, job.get("crashed", {}).get(name, []), left_held)
            points = sampled_points(count, profile["long_dense"], profile["long_cap"])
            progress.hint(name, {"count": count})
        end = hints.get("end")
        for mode in modes:
            tally = Tally(name, mode, progress, scenario.converts, left_held)
            started = time.monotonic()
            first = resume.get(mode, 1)
            if points:
                for n in points:
                    if n >= first:
                        attempt(call, n, mode, reference, tally, progress)
                tally.result["ends"] = {"allocations": count, "points": len(points)}
            elif mode == "from":
                end = sweep_from(call, reference, tally, progress, first)
                progress.hint(name, {"end": end})
            else:
                sweep_one(call, reference, tally, progress, end, first)
            tally.result.update(seconds=round(time.monotonic() - started, 2), threads=threads,
                                reference=repr(reference)[:300])
            progress.result(tally.result)
    finally:
        gc.enable()


def sweep_from(call, reference, tally, progress, first):
    """n = first, first + 1, ... until the call gets through: returns that n."""
    n = first
    while not attempt(call, n, "from", reference, tally, progress):
        n += 1
        if n > SHORT_CALL_LIMIT:
            tally.problem("from", n, "still failing: a long call? (mark it long)")
            break
    tally.result["ends"] = {"from": n}
    return n


def sweep_one(call, reference, tally, progress, end, first):
    """n = first, first + 1, ... past `end` (where "from" got through), or
    without it until CLEAN_RUN attempts in a row got through."""
    n, clean = first - 1, 0
    while (n < end + 2) if end else (clean < CLEAN_RUN):
        n += 1
        clean = clean + 1 if attempt(call, n, "one", reference, tally, progress) else 0
        if n > SHORT_CALL_LIMIT:
            tally.problem("one", n, "still failing: a long call? (mark it long)")
            break
    tally.result["ends"] = {"one": n}


# ---------------------------------------------------------------- imports


def import_attempt(module, n, mode):
    return armed(lambda: importlib.import_module(module), n, mode)


def sweep_import(module, mode, start, progress):
    """Failing imports with n = start, start+1, ... until one succeeds; then
    the module must work. Returns the tally with "imported_at"."""
    name = f"init {module}"
    tally = Tally(name, mode, progress)
    scenarios.prepare_import(module)
    gc.collect()
    gc.disable()
    try:
        n = start
        while True:
            progress.point(name, mode, n)
            outcome, raised = import_attempt(module, n, mode)
            if not raised:
                break
            tally.count(outcome, raised)
            problem = judge(outcome, raised, None, tally)
            if problem:
                tally.problem(mode, n, problem)
            del outcome
            if module in sys.modules:
                # importlib failed after the module initialised (binding it
                # in its package): it stays, as it would in Python.
                tally.result["initialised_at"] = n
                break
            collect_now_and_then()
            n += 1
    finally:
        gc.enable()
    tally.result["imported_at"] = n
    check_works(module, tally, mode, n)
    return tally.result


def check_works(module, tally, mode, n):
    leaked = pending_exception()
    problem = None
    if leaked is not None:
        problem = f"import returned with an exception set: {describe(leaked)}"
    else:
        try:
            scenarios.smoke(module)
        except Exception as exc:  # noqa: BLE001
            problem = f"does not work after the failed imports: {describe(exc)}"
    if problem:
        tally.problem(mode, n, problem)


def recover_import(module, mode, n, progress):
    """One failing import at n, then a plain one that must succeed and work."""
    name = f"init {module}"
    tally = Tally(name, mode, progress)
    scenarios.prepare_import(module)
    progress.point(name, mode, n)
    gc.disable()
    outcome, raised = import_attempt(module, n, mode)
    gc.enable()
    tally.result["failed_first"] = raised
    if raised:
        tally.count(outcome, raised)
        problem = judge(outcome, raised, None, tally)
        if problem:
            tally.problem(mode, n, problem)
        del outcome
        try:
            importlib.import_module(module)
        except Exception as exc:  # noqa: BLE001
            tally.problem(mode, n, f"import failed again: {describe(exc)}")
            return tally.result
    check_works(module, tally, mode, n)
    return tally.result


# ---------------------------------------------------------------- main


def serve(module):
    """For the import checks of `module`, which each need a process that has
    not imported it yet: imports what it imports (prepare_import), then forks
    a child per job that the runner writes on stdin (one JSON line each),
    answers a line {"pid": ...} naming the child and one {"returncode": ...}
    once the child has ended. Each child starts where a new process would
    stand after those imports, without paying for them again, and runs its
    job as a new process would; its output goes to the file the job names.
    Returns the job, in the child."""
    scenarios.prepare_import(module)
    while True:
        line = sys.stdin.readline()
        if not line:
            sys.exit(0)
        job = json.loads(line)
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            null = os.open(os.devnull, os.O_RDONLY)
            output = os.open(job["output"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.dup2(null, 0)
            os.dup2(output, 1)
            os.dup2(output, 2)
            os.close(null)
            os.close(output)
            return job
        # The runner watches the child (runner.Watch).
        print(json.dumps({"pid": pid}), flush=True)
        _, status = os.waitpid(pid, 0)
        print(json.dumps({"returncode": os.waitstatus_to_exitcode(status)}), flush=True)


def main():
    faulthandler.enable()
    if sys.argv[1] == "--serve":
        job = serve(sys.argv[2])
    else:
        job = json.loads(sys.argv[1])
    progress = Progress(job["progress"])
    if job["kind"] == "calls":
        contexts, modes = {}, {}
        for name, mode in job["items"]:
            modes.setdefault(name, []).append(mode)
        for name, its_modes in modes.items():
            scenario = scenarios.by_name(name)
            if scenario.table not in contexts:
                contexts[scenario.table] = scenarios.setup(scenario.table, job["workdir"])
            sweep_call(scenario, its_modes, contexts[scenario.table], job, progress)
    elif job["kind"] == "import-sweep":
        progress.result(sweep_import(job["module"], job["mode"], job["start"], progress))
    else:
        progress.result(recover_import(job["module"], job["mode"], job["n"], progress))
    progress.end()


if __name__ == "__main__":
    main()
