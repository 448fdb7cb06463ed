"""What velkor.modelshim adds to a pydantic call, against the floor.

Each case calls the same pydantic method on the same small model three
ways: through the module, directly, and through the minimal forwarder
(velkor._frametest.Forwarder: a vectorcall type in plain C API that calls
`instance.<method>` with the arguments and keyword names it was given, and
nothing else), with the method the installed pydantic major version uses:

  model_dump                model_dump(p)               p.model_dump()            (1: p.dict())
  model_dump, keyword       model_dump(p, exclude=EX)   p.model_dump(exclude=EX)
  model_dump_json           model_dump_json(p)          p.model_dump_json()       (1: p.json())
  model_dump_json, keyword  model_dump_json(p, exclude=EX)
  model_validate            model_validate(Point, DATA) Point.model_validate(DATA) (1: parse_obj)
  model_validate_json       model_validate_json(Point, RAW)                     (1: parse_raw)
  get_model_fields          get_model_fields(Point)     Point.model_fields        (1: __fields__;
                                                        an attribute read: no forwarder)

"Added" is a call's cost minus the direct call's. The bar: what each
function adds is at most 1.25x what the forwarder adds, in instructions
(reported as PASS/FAIL; the exit status is always 0). The ns figures and
ratios are reported beside them, and the old goal of under 60 ns added.

Every call sits in a generated `def loop(n): for _ in repeat(None, n): <call>`
with the callee and arguments bound as fast locals, so the call site is an
ordinary, specialised call instruction. ns: the rounds go round all calls in
turn and the best round counts, so a slow spell on a shared machine spoils
one round of every call rather than all rounds of one; the empty loop is
subtracted. Instructions: callgrind, N calls then 2N calls with a counter
dump between them, the difference divided by N (see callgrind_count.py).

Run it through its session, or with the python of an environment where
velkor and its test modules are installed (every session's environment):

    nox -s bench-3.11 -- modelshim [--quick] [--no-callgrind] [--keep DIR]
    /var/tmp/velkor-nox/pydantic1-3-11/bin/python bench/modelshim.py   # pydantic 1
"""

from __future__ import annotations

import argparse
import gc
import itertools
import sys
import time
from pathlib import Path

# The source tree holds `velkor/` without compiled modules; keep it off the
# path so the installed package is the one imported.
_REPO_ROOT = Path(__file__).resolve().parent.parent
sys.path[:] = [p for p in sys.path if p not in ("", ".") and Path(p).resolve() != _REPO_ROOT]

import callgrind_count  # noqa: E402  (next to this script)
import pydantic  # noqa: E402

from velkor import modelshim  # noqa: E402

try:
    from velkor._frametest import Forwarder  # noqa: E402
except ImportError:  # an installation without the test modules
    Forwarder = None

GOAL_NS = 60.0
BAR = 1.25


class Point(pydantic.BaseModel):
    x: int
    y: int
    label: str = ""


V2 = bool(modelshim.PYDANTIC_V2)
METHODS = {
    "dump": "model_dump" if V2 else "dict",
    "dump_json": "model_dump_json" if V2 else "json",
    "validate": "model_validate" if V2 else "parse_obj",
    "validate_json": "model_validate_json" if V2 else "parse_raw",
    "fields": "model_fields" if V2 else "__fields__",
}


def cases():
    """name -> (through the module, direct call, through the forwarder or None)."""
    m = METHODS
    return {
        "model_dump": ("model_dump(p)", f"p.{m['dump']}()", "fwd_dump(p)"),
        "model_dump, keyword": (
            "model_dump(p, exclude=EX)",
            f"p.{m['dump']}(exclude=EX)",
            "fwd_dump(p, exclude=EX)",
        ),
        "model_dump_json": ("model_dump_json(p)", f"p.{m['dump_json']}()", "fwd_dump_json(p)"),
        "model_dump_json, keyword": (
            "model_dump_json(p, exclude=EX)",
            f"p.{m['dump_json']}(exclude=EX)",
            "fwd_dump_json(p, exclude=EX)",
        ),
        "model_validate": (
            "model_validate(Point, DATA)",
            f"Point.{m['validate']}(DATA)",
            "fwd_validate(Point, DATA)",
        ),
        "model_validate_json": (
            "model_validate_json(Point, RAW)",
            f"Point.{m['validate_json']}(RAW)",
            "fwd_validate_json(Point, RAW)",
        ),
        "get_model_fields": ("get_model_fields(Point)", f"Point.{m['fields']}", None),
    }


def expressions() -> list:
    """Every call to measure, the empty loop first; the forwarder's only when
    the test modules are installed."""
    found = ["pass"]
    for ours, direct, forwarded in cases().values():
        found += [ours, direct] + ([forwarded] if forwarded and Forwarder else [])
    return found


def make_loop(expr: str):
    names = {
        "model_dump": modelshim.model_dump,
        "model_dump_json": modelshim.model_dump_json,
        "model_validate": modelshim.model_validate,
        "model_validate_json": modelshim.model_validate_json,
        "get_model_fields": modelshim.get_model_fields,
        "Point": Point,
        "p": Point(x=1, y=2, label="a"),
        "EX": {"label"},
        "DATA": {"x": 1, "y": 2},
        "RAW": '{"x": 1, "y": 2}',
        "repeat": itertools.repeat,
    }
    if Forwarder:
        names.update({f"fwd_{k}": Forwarder(v) for k, v in METHODS.items() if k != "fields"})
    params = "".join(f", {n}={n}" for n in names)
    src = f"def loop(n{params}):\n    for _ in repeat(None, n):\n        {expr}\n"
    namespace = dict(names)
    exec(compile(src, f"<loop {expr}>", "exec"), namespace)
    loop = namespace["loop"]
    loop(2000)  # let the call site specialise
    return loop


def best_times(exprs, loops: int, rounds: int) -> dict:
    loop_of = {e: make_loop(e) for e in exprs}
    best = dict.fromkeys(exprs, float("inf"))
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(rounds):
            for e in exprs:
                t0 = time.perf_counter()
                loop_of[e](loops)
                best[e] = min(best[e], time.perf_counter() - t0)
    finally:
        if gc_was_enabled:
            gc.enable()
    return {e: best[e] / loops * 1e9 for e in exprs}


def instructions(exprs, n: int, jobs: int, keep: str | None) -> dict:
    # Worker cases are indices into expressions(), safe in file names.
    index = {e: str(i) for i, e in enumerate(expressions())}
    counts = callgrind_count.per_iteration(__file__, [index[e] for e in exprs], n, jobs, keep)
    return {e: counts[index[e]] for e in exprs}


def _fmt(value, how):
    return "-" if value is None else format(value, how)


def report(title, unit, cost, bar_verdict):
    """One table of added costs; the verdicts against the forwarder if asked."""
    empty = cost["pass"]
    print(f"{title}, the empty loop subtracted")
    header = (
        f"{'case':<26}{'modelshim':>11}{'direct':>10}{'added':>9}"
        f"{'forwarder':>11}{'fwd added':>11}{'x fwd':>7}"
    )
    print(header)
    print("-" * len(header))
    verdicts = []
    for name, (ours, direct, forwarded) in cases().items():
        mine, theirs = cost[ours] - empty, cost[direct] - empty
        added = mine - theirs
        fwd = cost[forwarded] - empty if forwarded in cost else None
        fwd_added = fwd - theirs if fwd is not None else None
        ratio = added / fwd_added if fwd_added and fwd_added > 0 else None
        print(
            f"{name:<26}{mine:>11.1f}{theirs:>10.1f}{added:>9.1f}"
            f"{_fmt(fwd, '.1f'):>11}{_fmt(fwd_added, '.1f'):>11}{_fmt(ratio, '.2f'):>7}"
        )
        if bar_verdict and fwd_added is not None:
            ok = added <= BAR * fwd_added
            verdicts.append(
                f"{'PASS' if ok else 'FAIL'}  {name}: adds {added:.1f} {unit}, the forwarder "
                f"{fwd_added:.1f} ({_fmt(ratio, '.2f')}x; bar {BAR}x)"
            )
        elif not bar_verdict:
            ok = added < GOAL_NS
            verdicts.append(
                f"{'PASS' if ok else 'FAIL'}  {name}: {added:.1f} ns added per call "
                f"(goal: under {GOAL_NS:.0f} ns)"
            )
    print()
    for line in verdicts:
        print(line)
    print()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="fewer loops and rounds")
    callgrind_count.add_arguments(ap, default_calls=5_000)
    args = ap.parse_args()
    if args.worker:
        callgrind_count.measure(make_loop(expressions()[int(args.worker[0])]), int(args.worker[1]))
        return 0

    loops, rounds = (20_000, 5) if args.quick else (100_000, 15)
    n_cg = args.calls or (2_000 if args.quick else 5_000)
    exprs = expressions()
    print(f"python {sys.version.split()[0]}, pydantic {pydantic.VERSION} (PYDANTIC_V2={V2})")
    print(f"module {modelshim.__file__}")
    if not Forwarder:
        print("velkor._frametest not installed: no forwarder figures")
    print(f"ns: best of {rounds} rounds x {loops} calls; ", end="")
    counting = callgrind_count.wanted(args, n_cg)
    print()
    report("ns per call", "ns", best_times(exprs, loops, rounds), bar_verdict=False)
    if counting:
        counts = instructions(exprs, n_cg, args.jobs, args.keep)
        report("instructions per call", "instr", counts, bar_verdict=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
