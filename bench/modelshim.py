"""What velkor.modelshim adds to a pydantic call.

Each pair calls the same pydantic method on the same small model, once
through the module and once directly, with the method the installed
pydantic major version uses:

  model_dump           model_dump(p)                 vs p.model_dump()        (1: p.dict())
  model_dump, keyword  model_dump(p, exclude=EX)     vs p.model_dump(exclude=EX)
  model_validate       model_validate(Point, DATA)   vs Point.model_validate(DATA)  (1: parse_obj)
  get_model_fields     get_model_fields(Point)       vs Point.model_fields    (1: __fields__)

Every call sits in a generated `def loop(n): for _ in repeat(None, n): <call>`
with the callee and arguments bound as fast locals, so the call site is an
ordinary, specialised call instruction. The rounds go round all cases in turn
and the best round counts, so a slow spell on a shared machine spoils one
round of every case rather than all rounds of one. The added cost is the
difference of the two best times; the goal is under 60 ns per call (reported
as PASS/FAIL; the exit status is always 0).

Run it with the python of an environment where velkor is installed:

    export VELKOR_VENV_FLAVOUR=...; source scripts/env.sh; install_velkor
    python bench/modelshim.py [--quick]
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

import pydantic  # noqa: E402

from velkor import modelshim  # noqa: E402

GOAL_NS = 60.0


class Point(pydantic.BaseModel):
    x: int
    y: int
    label: str = ""


def pairs(v2: bool):
    """name -> (through the module, direct call), as source text."""
    dump, validate, fields = (
        ("model_dump", "model_validate", "model_fields")
        if v2
        else ("dict", "parse_obj", "__fields__")
    )
    return {
        "model_dump": ("model_dump(p)", f"p.{dump}()"),
        "model_dump, keyword": ("model_dump(p, exclude=EX)", f"p.{dump}(exclude=EX)"),
        "model_validate": ("model_validate(Point, DATA)", f"Point.{validate}(DATA)"),
        "get_model_fields": ("get_model_fields(Point)", f"Point.{fields}"),
    }


def make_loop(expr: str):
    names = {
        "model_dump": modelshim.model_dump,
        "model_validate": modelshim.model_validate,
        "get_model_fields": modelshim.get_model_fields,
        "Point": Point,
        "p": Point(x=1, y=2, label="a"),
        "EX": {"label"},
        "DATA": {"x": 1, "y": 2},
        "repeat": itertools.repeat,
    }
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


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="fewer loops and rounds")
    args = ap.parse_args()
    loops, rounds = (20_000, 5) if args.quick else (100_000, 15)

    v2 = bool(modelshim.PYDANTIC_V2)
    cases = pairs(v2)
    exprs = ["pass"] + [e for pair in cases.values() for e in pair]
    print(f"python {sys.version.split()[0]}, pydantic {pydantic.VERSION} (PYDANTIC_V2={v2})")
    print(f"module {modelshim.__file__}")
    print(f"best of {rounds} rounds x {loops} calls; the empty loop is subtracted\n")
    ns = best_times(exprs, loops, rounds)
    empty = ns.pop("pass")

    header = f"{'case':<22}{'modelshim ns':>14}{'direct ns':>11}{'added ns':>10}   direct call"
    print(header)
    print("-" * len(header))
    added = {}
    for name, (ours, direct) in cases.items():
        mine, theirs = ns[ours] - empty, ns[direct] - empty
        added[name] = mine - theirs
        print(f"{name:<22}{mine:>14.1f}{theirs:>11.1f}{added[name]:>10.1f}   {direct}")
    print()
    for name, cost in added.items():
        verdict = "PASS" if cost < GOAL_NS else "FAIL"
        print(f"{verdict}  {name}: {cost:.1f} ns added per call (goal: under {GOAL_NS:.0f} ns)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
