"""What importing the five native modules costs a process, against their
plain-Python twins: the imports, and what they add to the interpreter's exit.

Each round starts fresh interpreters (`-s -P` with no PYTHON* variable but a
fixed hash seed: what -I gives, with dict and set layouts, and so instruction
counts, the same every run; neither the current directory nor the repository
root is on the path and the installed package is imported). Every interpreter
first imports every dependency of the five modules: the standard library,
typing, enum, pydantic, packaging, MLflow, boto3, NumPy, pandas and the
package's own Python modules; the set is what importing the five native
modules adds to `sys.modules`, found once in a scratch interpreter. Then it
collects garbage (the same collector state in every case) and imports the
five, one after the other:

  velkor.common.enum_
  velkor.inference_services.values
  velkor.inference_services.sqlforge
  velkor.modelshim
  velkor.model_registry.methods.frameworks.mlflow

A dependency that itself imports one of the five (the host module
`velkor.inference_services.schemas` imports `values` and builds pydantic
models on its enumerations) is imported right after the first of the five
that needs it and counts with it. Then the interpreter exits.

Cases, interleaved round by round:

  native            the installed compiled modules
  native, C++ lib   the same, with libstdc++ loaded (ctypes, RTLD_GLOBAL)
                    before timing (the modules need nothing of it)
  native, .so       the same, with the five modules' shared objects loaded
                    too (ctypes) before timing: what is left is creating and
                    executing the modules, without mapping and relocating
                    their files
  twins             bench/twins/velkor/...: the modules as ordinary Python,
                    found under the real module names (the twin directories
                    come first in the packages' __path__) and loaded from
                    their compiled .pyc files, made beforehand with compileall;
                    each round checks that the .pyc was used as it is

Times (`time.perf_counter_ns` around each import and around the dependencies
loaded after it): median and best per case, for all five and per module, and
PASS/FAIL for the goal "importing the five native modules costs no more than
importing their twins" (medians). The exit status is always 0.

Times on a busy machine swing; instruction counts do not. Unless
--no-callgrind is given (or valgrind is missing), one more fresh interpreter
per case (native, twins, and "no import": the same dependencies, none of the
five) runs under valgrind's callgrind, with a counter dump after each import,
after the dependencies loaded after it, and before the exit. It reports the
instructions of the imports and what each case's exit (the atexit callbacks
and the interpreter's teardown) takes beyond the exit of "no import", and
gives a second PASS/FAIL on the same goal, exit included. The exit is only
counted, not timed: the teardown of some 2000 modules takes about 1.2 s,
whose time swings by far more than the modules add to it.

Why the exit counts. Counted around each import alone, 3.11 said 0.95 (native
against twins) while a process that imports the modules spends 1.5 times the
twins' instructions (16.6 M against 10.8 M with only the standard library,
pydantic with a model built and packaging preloaded; 12.5 M against 9.7 M
here). The difference was at exit: each native module was held by its
library's state for the whole process, so that a second import gives the same
module, also while the interpreter shut down. At exit the interpreter empties
sys.modules and lets the collector free the modules nothing else holds, then
clears those still alive entry by entry and collects again. A native module
still alive kept everything its globals reach (pydantic, typing, ...) from the
first collection; on 3.11, where the collector frees those for the twins, that
cost about 6 M instructions more, half of it in the collector. (On 3.12 and
3.13 the twins' modules stay alive there too, and the exits were close.)

The collection before the imports is kept: without it, the counts the preload
leaves decide whether a collection falls inside the imports (a full one, about
9 M instructions on 3.11, when the preload leaves the collector just short of
one), by chance in one case and not in the other. After it, the imports see
only gen0 collections of about 700 objects, alike in both cases.

    nox -s bench-3.11 -- import_time [--quick] [--rounds N] [--python PY]
                                     [--importtime] [--no-callgrind]
    /var/tmp/velkor-nox/tests-3-11/bin/python bench/import_time.py [--quick]
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

# The source tree holds `velkor/` without compiled modules; keep it off the
# path so the installed package is the one imported.
_REPO_ROOT = Path(__file__).resolve().parent.parent
sys.path[:] = [p for p in sys.path if p not in ("", ".") and Path(p).resolve() != _REPO_ROOT]

TWINS = _REPO_ROOT / "bench" / "twins"

FIVE = (
    "velkor.common.enum_",
    "velkor.inference_services.values",
    "velkor.inference_services.sqlforge",
    "velkor.modelshim",
    "velkor.model_registry.methods.frameworks.mlflow",
)
SHORT = {name: name.rsplit(".", 1)[1] for name in FIVE}
CASES = ("native", "native, C++ lib", "native, .so", "twins")
# Under callgrind only: the same interpreter with the dependencies loaded and
# none of the five imported, whose exit the others' exits are compared with.
NO_IMPORT = "no import"

# Run in a fresh interpreter: argv[1] is a JSON request.
#   {"mode": "deps"}: print the modules that importing the five adds.
#   {"mode": "time", "deps": [...], "imports": bool, "twins": dir or null,
#    "libstdcxx": bool, "shared_objects": [...]}: import the dependencies,
#   load what is asked for, time the five (or, without "imports", only the
#   same steps around them), print the figures and checks, exit.
# No global name of it may hold one of the five or their packages: __main__
# outlives the collection at exit, so a module it held would be torn down
# the slow way in one case and not in another.
_CHILD = r"""
import sys, time
before = list(sys.modules)
request = __import__("json").loads(sys.argv[1])
five = request["five"]

if request["mode"] == "deps":
    for name in five:
        __import__(name)
    import json
    known = set(before)
    added = [n for n in sys.modules if n not in known and n not in five]
    # Entries without a spec are put there by the module that makes them
    # (typing.io, or the native modules' shared types), never imported by
    # name; those the five make are part of their cost.
    spec = lambda n: getattr(sys.modules[n], "__spec__", None)
    print(json.dumps({
        "deps": [n for n in added if spec(n) is not None],
        "made": [n for n in added if spec(n) is None],
        "files": [sys.modules[n].__file__ for n in five],
    }))
    raise SystemExit

import importlib.util, os, warnings


class Hold:
    # Keeps the five out of sys.modules until their turn.
    held = set(five)

    def find_spec(self, name, path=None, target=None):
        if name in self.held:
            raise ImportError(f"{name} is imported later", name=name)
        return None


hold = Hold()
sys.meta_path.insert(0, hold)
warnings.simplefilter("ignore")


def load(names):
    left = []
    for name in names:
        if name in sys.modules:
            continue
        try:
            __import__(name)
        except Exception:
            left.append(name)
    return left


pending = load(request["deps"])
warnings.resetwarnings()
if request["twins"]:
    # The twin directories first in the packages' __path__, as an installed
    # pure-Python package would sit there.
    for name in five:
        sys.modules[name.rpartition(".")[0]].__path__.insert(
            0, os.path.join(request["twins"], *name.split(".")[:-1]))
# The directory listings that finding a module reads, made now in both cases.
for name in five:
    importlib.util.find_spec(name.rpartition(".")[0] + ".__listing__")

maps = open("/proc/self/maps").read()
cxx_before = "libstdc++" in maps
if request["libstdcxx"] or request["shared_objects"]:
    import ctypes

    ctypes.CDLL("libstdc++.so.6", mode=ctypes.RTLD_GLOBAL)
    # Mapped and relocated now, the import's own dlopen finds them loaded.
    for path in request["shared_objects"]:
        ctypes.CDLL(path)

# The same collector state in every case: nothing pending from the loading.
__import__("gc").collect()
times, after = {}, {}
counter = time.perf_counter_ns
imports = request["imports"]
# Under callgrind (--dump-before=getppid) each call closes a part of the
# counts: part 1 is the set-up, then each of the five gives two parts (its
# import, then the dependencies that needed it), then the report; what is
# left at exit (the atexit callbacks and the interpreter's teardown) is the
# last part.
mark = os.getppid if request.get("callgrind") else (lambda: None)
mark()
spans = []
for name in five:
    hold.held.discard(name)
    first = len(sys.modules)
    t0 = counter()
    if imports:
        __import__(name)
    t1 = counter()
    mark()
    last = len(sys.modules)
    # Dependencies that needed this module (the host's schemas module needs
    # values): loading them is part of what importing it costs.
    if imports:
        pending = load(pending)
    t2 = counter()
    mark()
    times[name], after[name] = t1 - t0, t2 - t1
    spans.append((name, first, last))

import json

loaded = list(sys.modules)
extra = {name: [n for n in loaded[first:last] if n != name] for name, first, last in spans}


def origin(module):
    # From the import machinery's record (__spec__): 3.15 no longer sets a
    # module's __cached__.
    cached = module.__spec__.cached if module.__spec__ else None
    return {
        "file": module.__file__,
        "cached": cached,
        "cached_mtime_ns": os.stat(cached).st_mtime_ns if cached else None,
    }


origins = {name: origin(sys.modules[name]) for name in five} if imports else {}
print(json.dumps({
    "times": times, "after": after, "extra": extra, "pending": pending,
    "origins": origins, "cxx_before": cxx_before,
    "cxx_after": "libstdc++" in open("/proc/self/maps").read(),
}), flush=True)
mark()
"""


def child_env() -> dict:
    """The environment of the measured interpreters: what -I gives (no
    PYTHON* variable counts), except a fixed hash seed, so that dict and set
    layouts, and with them the instruction counts, are the same every run."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["PYTHONHASHSEED"] = "0"
    return env


# -I without -E: -s (no user site) and -P (no script or current directory
# on the path), the hash seed from child_env.
CHILD_FLAGS = ("-s", "-P")


def run_child(python: str, request: dict, extra_flags: tuple = ()) -> subprocess.CompletedProcess:
    request = dict(request, five=list(FIVE))
    return subprocess.run(
        [python, *CHILD_FLAGS, *extra_flags, "-c", _CHILD, json.dumps(request)],
        capture_output=True,
        text=True,
        cwd="/",
        env=child_env(),
        check=False,
    )


def child_result(python: str, request: dict) -> dict | list:
    done = run_child(python, request)
    if done.returncode != 0:
        sys.exit(f"child interpreter failed ({request['mode']}):\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def compile_twins(python: str) -> dict[str, int]:
    """Byte-compiles the twins for `python`; returns each .pyc's mtime."""
    subprocess.run([python, "-I", "-m", "compileall", "-q", str(TWINS)], check=True, cwd="/")
    probe = subprocess.run(
        [python, "-I", "-c", "import sys; print(sys.implementation.cache_tag)"],
        capture_output=True,
        text=True,
        check=True,
        cwd="/",
    )
    tag = probe.stdout.strip()
    mtimes = {}
    for name in FIVE:
        source = TWINS.joinpath(*name.split("."))
        pyc = source.parent / "__pycache__" / f"{source.name}.{tag}.pyc"
        mtimes[name] = pyc.stat().st_mtime_ns
    return mtimes


def check_round(case: str, result: dict, pyc_mtimes: dict[str, int], made: list[str]) -> list[str]:
    """What went wrong in one round: twins not from their .pyc, natives not
    compiled, dependencies left unloaded or imported during the timing."""
    problems = []
    for name in FIVE:
        origin = result["origins"][name]
        if case == "twins":
            if not origin["file"].startswith(str(TWINS)):
                problems.append(f"{name} came from {origin['file']}")
            elif origin["cached_mtime_ns"] != pyc_mtimes[name]:
                problems.append(f"{name}: its .pyc was rewritten during the import")
        elif not origin["file"].endswith(".so"):
            problems.append(f"{name} came from {origin['file']}")
        extra = [n for n in result["extra"][name] if n not in made]
        if extra:
            problems.append(f"importing {name} also imported {extra}")
    if result["pending"]:
        problems.append(f"dependencies not importable: {result['pending']}")
    return problems


def fmt_us(ns: float) -> str:
    return f"{ns / 1000:10.1f}"


def time_request(case: str, deps: list[str], files: list[str]) -> dict:
    return {
        "mode": "time",
        "deps": deps,
        "imports": case != NO_IMPORT,
        "twins": str(TWINS) if case == "twins" else None,
        "libstdcxx": case == "native, C++ lib",
        "shared_objects": files if case == "native, .so" else [],
    }


def part_count(path: Path) -> int:
    text = path.read_text()
    return int(re.search(r"^(?:summary|totals): (\d+)", text, re.M).group(1))


def instruction_counts(python: str, case: str, deps: list[str], files: list[str]) -> dict[str, int]:
    """Instructions in one fresh interpreter under valgrind's callgrind
    (reproducible, unlike times on a busy machine): of each of the five
    imports together with the dependencies loaded right after it, and of
    the exit (atexit callbacks and the interpreter's teardown), keyed "exit"."""
    request = dict(time_request(case, deps, files), callgrind=True, five=list(FIVE))
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "cg.out"
        subprocess.run(
            ["valgrind", "--tool=callgrind", "--dump-before=getppid", f"--callgrind-out-file={out}",
             python, *CHILD_FLAGS, "-c", _CHILD, json.dumps(request)],
            capture_output=True, text=True, cwd="/", env=child_env(), check=True,
        )
        # Part 1 is the set-up; module i gives parts 2i + 2 (its import) and
        # 2i + 3 (what loaded after it); then the report; the exit is the
        # part written at the end, without a number.
        counts = {name: part_count(Path(f"{out}.{2 * i + 2}")) + part_count(Path(f"{out}.{2 * i + 3}"))
                  for i, name in enumerate(FIVE)}
        counts["exit"] = part_count(out)
        return counts


def print_instruction_counts(python: str, deps: list[str], files: list[str]) -> bool:
    """Prints the callgrind counts of the native and twin imports, and what
    each adds to the exit; True when the natives take no more instructions
    than the twins, exit included."""
    counts = {case: instruction_counts(python, case, deps, files)
              for case in ("native", "twins", NO_IMPORT)}
    exit_base = counts.pop(NO_IMPORT)["exit"]
    total = {}
    print(f"\n{'instructions, k':<18}{'total':>10}{'imports':>10}{'exit':>10}"
          + "".join(f"{SHORT[n]:>11}" for n in FIVE))
    for case, by_module in counts.items():
        imports = sum(by_module[n] for n in FIVE)
        exit_added = by_module["exit"] - exit_base
        total[case] = imports + exit_added
        print(f"{case:<18}{total[case] / 1000:>10.0f}{imports / 1000:>10.0f}{exit_added / 1000:>10.0f}"
              + "".join(f"{by_module[n] / 1000:>11.0f}" for n in FIVE))
    print(f"(exit: over the {exit_base / 1000:.0f}k of an exit without the five imported)")
    native, twins = total["native"], total["twins"]
    verdict = "PASS" if native <= twins else "FAIL"
    print(f"{verdict}: five native modules {native / 1000:.0f}k instructions vs twins "
          f"{twins / 1000:.0f}k, exit included (ratio {native / twins:.2f}; goal <= 1.00)")
    return native <= twins


def importtime_breakdown(python: str, deps: list[str], files: list[str]) -> None:
    """`-X importtime` lines of the five, one run per case."""
    print("\n-X importtime (self and cumulative us, one run each):")
    for case in CASES:
        done = run_child(python, time_request(case, deps, files), ("-X", "importtime"))
        print(f"  {case}:")
        for line in done.stderr.splitlines():
            # Top level only: nested lines are dependencies' attempts held back.
            fields = line.split("|")
            if len(fields) == 3 and fields[2].strip() in FIVE and fields[2].startswith(" " + fields[2].strip()):
                self_us, cumulative_us = fields[0].split(":")[1].strip(), fields[1].strip()
                print(f"    {fields[2].strip():<50}{self_us:>8}{cumulative_us:>8}")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="5 rounds")
    ap.add_argument("--rounds", type=int, help="rounds per case (default 30)")
    ap.add_argument("--python", default=sys.executable, help="interpreter for the fresh processes")
    ap.add_argument("--importtime", action="store_true", help="also show -X importtime lines")
    ap.add_argument("--no-callgrind", action="store_true", help="skip instruction counts")
    args = ap.parse_args()
    rounds = args.rounds or (5 if args.quick else 30)

    version = subprocess.run(
        [args.python, "-I", "-c", "import sys; print(sys.version.split()[0])"],
        capture_output=True, text=True, check=True, cwd="/",
    ).stdout.strip()
    pyc_mtimes = compile_twins(args.python)
    found = child_result(args.python, {"mode": "deps"})
    deps, made, files = found["deps"], found["made"], found["files"]
    print(f"Python {version}: {args.python}")
    print(f"{len(deps)} dependency modules imported before timing; {rounds} rounds per case")
    if made:
        print(f"not imported by name, made by their parents: {', '.join(made)}")
    print()

    samples: dict[str, list[dict]] = {case: [] for case in CASES}
    notes: dict[str, set[str]] = {case: set() for case in CASES}
    cxx_before = set()
    for _ in range(rounds):
        for case in CASES:
            result = child_result(args.python, time_request(case, deps, files))
            notes[case].update(check_round(case, result, pyc_mtimes, made))
            cxx_before.add(result["cxx_before"])
            samples[case].append(result)

    def per_module(result: dict) -> dict[str, int]:
        # Each import with the dependencies loaded right after it.
        return {name: result["times"][name] + result["after"][name] for name in FIVE}

    def totals(case: str) -> list[int]:
        return [sum(per_module(r).values()) for r in samples[case]]

    print(f"{'all five, us':<18}{'median':>10}{'best':>10}   (median: of the per-round sums)")
    for case in CASES:
        t = totals(case)
        print(f"{case:<18}{fmt_us(statistics.median(t))}{fmt_us(min(t))}")
    print()
    print(f"{'median/best, us':<18}" + "".join(f"{SHORT[n]:>14}" for n in FIVE))
    for case in CASES:
        cells = []
        for name in FIVE:
            values = [per_module(r)[name] for r in samples[case]]
            cells.append(f"{statistics.median(values) / 1000:.0f}/{min(values) / 1000:.0f}".rjust(14))
        print(f"{case:<18}" + "".join(cells))

    if cxx_before == {True}:
        print("\nlibstdc++ was already loaded by the dependencies in every round")
    elif cxx_before == {False}:
        print("\nlibstdc++ was not loaded by the dependencies: the first native import loads it")
    for case in CASES:
        for note in sorted(notes[case]):
            print(f"WARNING ({case}): {note}")

    native, twins = statistics.median(totals("native")), statistics.median(totals("twins"))
    best_ratio = min(totals("native")) / min(totals("twins"))
    verdict = "PASS" if native <= twins else "FAIL"
    print(f"\n{verdict}: five native modules {native / 1000:.1f} us vs twins {twins / 1000:.1f} us "
          f"(median; ratio {native / twins:.2f}, best {best_ratio:.2f}; goal <= 1.00; the exit "
          "is in the instruction counts only)")

    if not args.no_callgrind:
        if shutil.which("valgrind"):
            print_instruction_counts(args.python, deps, files)
        else:
            print("\n(no valgrind on PATH: no instruction counts)")
    if args.importtime:
        importtime_breakdown(args.python, deps, files)
    return 0


if __name__ == "__main__":
    sys.exit(main())
