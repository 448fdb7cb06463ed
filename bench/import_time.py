"""Import time of the five native modules against their plain-Python twins.

Each round starts fresh interpreters (`python -I`, so neither the current
directory nor the repository root is on the path and the installed package is
imported). Every interpreter first imports every dependency of the five
modules: the standard library, typing, enum, pydantic, packaging, MLflow,
boto3, NumPy, pandas and the package's own Python modules; the set is what
importing the five native modules adds to `sys.modules`, found once in a
scratch interpreter. Only then does it time importing the five, one after the
other (`time.perf_counter_ns` around each import):

  velkor.common.enum_
  velkor.inference_services.values
  velkor.inference_services.sqlforge
  velkor.modelshim
  velkor.model_registry.methods.frameworks.mlflow

A dependency that itself imports one of the five (the host module
`velkor.inference_services.schemas` imports `values`) is imported, untimed,
right before the first of the five that needs it; "all five" is the sum of
the five timed imports.

Cases, interleaved round by round:

  native            the installed compiled modules; the first one also loads
                    the C++ runtime library (libstdc++) unless a dependency
                    already did
  native, C++ lib   the same, with libstdc++ loaded (ctypes, RTLD_GLOBAL)
                    before timing, which leaves the modules' own cost
  native, .so       the same, with the five modules' shared objects loaded
                    too (ctypes) before timing: what is left is creating and
                    executing the modules, without mapping and relocating
                    their files
  twins             bench/twins/velkor/...: the modules as ordinary Python,
                    found under the real module names (the twin directories
                    come first in the packages' __path__) and loaded from
                    their compiled .pyc files, made beforehand with compileall;
                    each round checks that the .pyc was used as it is

Reports median and best per case, for all five and per module, and prints
PASS/FAIL for the goal "importing the five native modules costs no more than
importing their twins" (median of the native case against the median of the
twins). The exit status is always 0.

Times on a busy machine swing; instruction counts do not. Unless
--no-callgrind is given (or valgrind is missing), one more fresh interpreter
per case (native, twins) runs under valgrind's callgrind, with a counter dump
right before and right after each of the five imports, and the instructions
of each import are reported with a second PASS/FAIL on the same goal.

    V=$(ls -d /var/tmp/velkor-venvs/main-* | grep -v -e -asan -e '\\.lock$')
    $V/bin/python bench/import_time.py [--quick] [--rounds N] [--python PY]
                                       [--importtime] [--no-callgrind]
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

# Run in a fresh interpreter: argv[1] is a JSON request.
#   {"mode": "deps"}: print the modules that importing the five adds.
#   {"mode": "time", "deps": [...], "twins": dir or null, "libstdcxx": bool,
#    "shared_objects": [...]}: import the dependencies, load what is asked
#   for, time the five, print the figures and checks.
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
        package = sys.modules[name.rpartition(".")[0]]
        twin_dir = os.path.join(request["twins"], *name.split(".")[:-1])
        package.__path__.insert(0, twin_dir)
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
times, untimed, extra = {}, {}, {}
counter = time.perf_counter_ns
# Under callgrind (--dump-before=getppid) each call closes a part of the
# counts: the import of the five is every second part.
mark = os.getppid if request.get("callgrind") else (lambda: None)
for name in five:
    hold.held.discard(name)
    known = set(sys.modules)
    mark()
    t0 = counter()
    __import__(name)
    t1 = counter()
    mark()
    times[name] = t1 - t0
    extra[name] = [n for n in sys.modules if n not in known and n != name]
    # Dependencies that needed this module, before the next one.
    loaded_before = len(pending)
    pending = load(pending)
    untimed[name] = loaded_before - len(pending)

import json

origins = {}
for name in five:
    module = sys.modules[name]
    cached = getattr(module, "__cached__", None)
    origins[name] = {
        "file": module.__file__,
        "cached": cached,
        "cached_mtime_ns": os.stat(cached).st_mtime_ns if cached else None,
    }
print(json.dumps({
    "times": times, "untimed": untimed, "extra": extra, "pending": pending,
    "origins": origins, "cxx_before": cxx_before,
    "cxx_after": "libstdc++" in open("/proc/self/maps").read(),
}))
"""


def child_env() -> dict:
    env = dict(os.environ)
    env.pop("PYTHONDONTWRITEBYTECODE", None)  # -I ignores it anyway
    return env


def run_child(python: str, request: dict, extra_flags: tuple = ()) -> subprocess.CompletedProcess:
    request = dict(request, five=list(FIVE))
    return subprocess.run(
        [python, "-I", *extra_flags, "-c", _CHILD, json.dumps(request)],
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
        "twins": str(TWINS) if case == "twins" else None,
        "libstdcxx": case == "native, C++ lib",
        "shared_objects": files if case == "native, .so" else [],
    }


def instruction_counts(python: str, case: str, deps: list[str], files: list[str]) -> dict[str, int]:
    """Instructions of each of the five imports in one fresh interpreter
    under valgrind's callgrind (reproducible, unlike times on a busy machine)."""
    request = dict(time_request(case, deps, files), callgrind=True, five=list(FIVE))
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "cg.out"
        subprocess.run(
            ["valgrind", "--tool=callgrind", "--dump-before=getppid", f"--callgrind-out-file={out}",
             python, "-I", "-c", _CHILD, json.dumps(request)],
            capture_output=True, text=True, cwd="/", env=child_env(), check=True,
        )
        counts = {}
        for i, name in enumerate(FIVE):
            text = Path(f"{out}.{2 * i + 2}").read_text()
            counts[name] = int(re.search(r"^(?:summary|totals): (\d+)", text, re.M).group(1))
        return counts


def print_instruction_counts(python: str, deps: list[str], files: list[str]) -> bool:
    """Prints the callgrind counts of the native and twin imports; True when
    the natives take no more instructions than the twins."""
    counts = {case: instruction_counts(python, case, deps, files) for case in ("native", "twins")}
    print(f"\n{'instructions, k':<18}{'all five':>10}" + "".join(f"{SHORT[n]:>11}" for n in FIVE))
    for case, by_module in counts.items():
        print(f"{case:<18}{sum(by_module.values()) / 1000:>10.0f}"
              + "".join(f"{by_module[n] / 1000:>11.0f}" for n in FIVE))
    native, twins = sum(counts["native"].values()), sum(counts["twins"].values())
    verdict = "PASS" if native <= twins else "FAIL"
    print(f"{verdict}: five native modules {native / 1000:.0f}k instructions vs twins "
          f"{twins / 1000:.0f}k (ratio {native / twins:.2f}; goal <= 1.00)")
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

    samples: dict[str, list[dict[str, int]]] = {case: [] for case in CASES}
    notes: dict[str, set[str]] = {case: set() for case in CASES}
    cxx_before = set()
    for _ in range(rounds):
        for case in CASES:
            result = child_result(args.python, time_request(case, deps, files))
            notes[case].update(check_round(case, result, pyc_mtimes, made))
            cxx_before.add(result["cxx_before"])
            samples[case].append(result["times"])

    def totals(case: str) -> list[int]:
        return [sum(r.values()) for r in samples[case]]

    print(f"{'all five, us':<18}{'median':>10}{'best':>10}   (median: of the per-round sums)")
    for case in CASES:
        t = totals(case)
        print(f"{case:<18}{fmt_us(statistics.median(t))}{fmt_us(min(t))}")
    print()
    print(f"{'median/best, us':<18}" + "".join(f"{SHORT[n]:>14}" for n in FIVE))
    for case in CASES:
        cells = []
        for name in FIVE:
            values = [r[name] for r in samples[case]]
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
          f"(median; ratio {native / twins:.2f}, best {best_ratio:.2f}; goal <= 1.00)")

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
