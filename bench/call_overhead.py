"""Call overhead of the package's native function type against its baselines.

Cases (trivial bodies, same arity):

  our positional     echo(1, 2)           native function, no argument tests
  our keyword        echo(1, b=2)         same, second argument by keyword
  our str-tested     echo_str(1, "s")     native function with an exact-str test
  our bound method   box.echo(2)          native function in a class, via an instance
  builtin            builtin_echo(1, 2)   plain METH_FASTCALL|METH_KEYWORDS builtin
  floor              floor(1, 2)          minimal vectorcall type (no argument handling,
                                          returns its last positional argument)
  floor keyword      floor(1, b=2)        same, second argument by keyword
  def positional     echo(1, 2)           Python `def echo(a, b): return b`
  def keyword        echo(1, b=2)         same, by keyword
  def method         pybox.echo(2)        Python `def echo(self, a): return a` in a class

Each call sits in the body of a generated Python function
(`def loop(n): for _ in repeat(None, n): f(1, 2)`, the iteration timeit uses,
which makes no objects), so the call site is an ordinary call instruction that
the interpreter specialises as it would in user code.
An empty loop (`pass` body) is measured the same way and subtracted, so the
figures are the cost of the call site itself: loading the callee and its
arguments, the call, and discarding the result.

Two measures:

  ns/call       wall clock, best of several repeats (garbage collector off).
  instr/call    instructions counted by valgrind's callgrind. The script
                re-runs itself under callgrind once per case; inside that run
                it makes N calls, then 2N calls, with a counter dump between
                them. The difference of the two parts divided by N cancels
                start-up, imports and warm-up exactly.

The floor is the cheapest any callable can be that is not the interpreter's
own builtin function type (whose calls the interpreter specialises): a
vectorcall type in plain C API (velkor._frametest.Floor). Our calls are
reported against it ("x floor").

Goals (reported as PASS/FAIL, never an error exit):

  1. our positional call: instructions at most 1.05x the floor's, and below
     the Python def's (positional).
  2. our keyword call: instructions below the Python def's positional call
     (and so below its keyword call).
  3. our bound method: instructions below the Python method's.

`--keep DIR` keeps the callgrind out files, for example to read the hot path
with `callgrind_annotate DIR/callgrind.our_pos.out.3 --inclusive=yes`.

Run it through its session (the default benchmark of the bench sessions), or
with the python of an environment where the package and its test modules are
installed, for example:

    nox -s bench-3.11 -- call_overhead [--quick] [--no-callgrind]
    /var/tmp/velkor-nox/tests-3-11/bin/python bench/call_overhead.py [--quick]
"""

from __future__ import annotations

import argparse
import gc
import itertools
import re
import sys
import time
from pathlib import Path

# The source tree holds `velkor/` without compiled modules; keep it off the
# path so the installed package is the one imported.
_REPO_ROOT = Path(__file__).resolve().parent.parent
sys.path[:] = [
    p
    for p in sys.path
    if p not in ("", ".")
    and Path(p).resolve() != _REPO_ROOT
]

import callgrind_count  # noqa: E402  (next to this script)

# name -> (call expression, reference case for the "vs def" ratio, label)
CASES = {
    "empty": ("pass", None, "empty loop (subtracted)"),
    "our_pos": ("echo(1, 2)", "def_pos", "our echo(1, 2)"),
    "our_kw": ("echo(1, b=2)", "def_kw", "our echo(1, b=2)"),
    "our_str": ('echo_str(1, "s")', "def_pos", 'our echo_str(1, "s")'),
    "our_method": ("box.echo(2)", "def_method", "our box.echo(2)"),
    "builtin": ("builtin_echo(1, 2)", "def_pos", "builtin_echo(1, 2)"),
    "floor": ("floor(1, 2)", "def_pos", "floor(1, 2)"),
    "floor_kw": ("floor(1, b=2)", "def_kw", "floor(1, b=2)"),
    "def_pos": ("pyecho(1, 2)", "def_pos", "def echo(1, 2)"),
    "def_kw": ("pyecho(1, b=2)", "def_kw", "def echo(1, b=2)"),
    "def_method": ("pybox.echo(2)", "def_method", "def method pybox.echo(2)"),
}
ORDER = [
    "our_pos",
    "our_kw",
    "our_str",
    "our_method",
    "builtin",
    "floor",
    "floor_kw",
    "def_pos",
    "def_kw",
    "def_method",
]


def _namespace() -> dict:
    from velkor import _frametest as ft

    def pyecho(a, b):
        return b

    class PyBox:
        def echo(self, a):
            return a

    return {
        "echo": ft.echo,
        "echo_str": ft.echo_str,
        "box": ft.Box(),
        "builtin_echo": ft.builtin_echo,
        "floor": ft.Floor(),
        "pyecho": pyecho,
        "pybox": PyBox(),
    }


def make_loop(case: str):
    """A function whose loop body is the case's call expression.

    The callee and instance are bound as defaults, i.e. fast locals, the same
    way for every case, so only the call itself differs between cases.
    """
    ns = _namespace()
    expr = CASES[case][0]
    names = [n for n in ns if re.search(rf"(?<![.\w]){n}\b", expr)]
    params = "".join(f", {n}={n}" for n in names)
    src = (
        f"def loop(n, repeat=repeat{params}):\n"
        f"    for _ in repeat(None, n):\n"
        f"        {expr}\n"
    )
    code = compile(src, f"<loop {case}>", "exec")
    glb = dict(ns, repeat=itertools.repeat)
    exec(code, glb)
    loop = glb["loop"]
    loop(2000)  # warm up: let the call sites specialise
    return loop


# --- wall clock


def time_cases(cases, loops: int, repeats: int) -> dict:
    """Best seconds per iteration for each case.

    The repeats go round all cases in turn, so a slow spell on a shared
    machine spoils one round of every case rather than all rounds of one.
    """
    loop_of = {c: make_loop(c) for c in cases}
    best = dict.fromkeys(cases, float("inf"))
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(repeats):
            for c in cases:
                loop = loop_of[c]
                t0 = time.perf_counter()
                loop(loops)
                best[c] = min(best[c], time.perf_counter() - t0)
    finally:
        if gc_was_enabled:
            gc.enable()
    return {c: best[c] / loops for c in cases}


# --- callgrind


def worker(case: str, n: int) -> None:
    callgrind_count.measure(make_loop(case), n)


# --- report


def _ratio(a, b):
    if a is None or b is None or b <= 0:
        return None
    return a / b


def _fmt(value, how):
    return "-" if value is None else format(value, how)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="fewer loops and repeats")
    callgrind_count.add_arguments(ap, default_calls=20_000)
    args = ap.parse_args()

    if args.worker:
        worker(args.worker[0], int(args.worker[1]))
        return 0

    loops, repeats = (100_000, 3) if args.quick else (500_000, 9)
    n_cg = args.calls or (5_000 if args.quick else 20_000)
    all_cases = ["empty"] + ORDER

    import velkor._frametest as ft

    print(f"python {sys.version.split()[0]}  module {ft.__file__}")
    print(f"timing: best of {repeats} x {loops} calls; ", end="")

    ns = {c: t * 1e9 for c, t in time_cases(all_cases, loops, repeats).items()}
    instr = None
    if callgrind_count.wanted(args, n_cg):
        instr = callgrind_count.per_iteration(__file__, all_cases, n_cg, args.jobs, args.keep)

    net_ns = {c: ns[c] - ns["empty"] for c in ORDER}
    net_in = {c: instr[c] - instr["empty"] for c in ORDER} if instr else {}

    print()
    print(
        f"loop overhead per iteration (subtracted below): {ns['empty']:.1f} ns"
        + (f", {instr['empty']:.1f} instr" if instr else "")
    )
    header = (
        f"{'case':<26}{'ns/call':>9}{'x floor':>9}{'x def':>8}"
        f"{'instr/call':>12}{'x floor':>9}{'x def':>8}   def reference"
    )
    print(header)
    print("-" * len(header))
    for c in ORDER:
        ref = CASES[c][1]
        i = net_in.get(c)
        print(
            f"{CASES[c][2]:<26}{net_ns[c]:>9.1f}"
            f"{_fmt(_ratio(net_ns[c], net_ns['floor']), '.2f'):>9}"
            f"{_fmt(_ratio(net_ns[c], net_ns[ref]), '.2f'):>8}"
            f"{_fmt(i, '.1f'):>12}"
            f"{_fmt(_ratio(i, net_in.get('floor')), '.2f'):>9}"
            f"{_fmt(_ratio(i, net_in.get(ref)), '.2f'):>8}"
            f"   {CASES[ref][2]}"
        )

    print()
    if not instr:
        print("goals: need instruction counts (run without --no-callgrind)")
        return 0

    def goal(text, ok, detail):
        print(f"{'PASS' if ok else 'FAIL'}  {text}: {detail}")

    pos, flr, dpos = net_in["our_pos"], net_in["floor"], net_in["def_pos"]
    goal(
        "positional call within 1.05x of the floor",
        pos <= 1.05 * flr,
        f"{pos:.1f} vs {flr:.1f} instr ({pos / flr:.3f}x)",
    )
    goal(
        "positional call below def",
        pos < dpos,
        f"{pos:.1f} vs {dpos:.1f} instr ({pos / dpos:.2f}x)",
    )
    kw, dkw, fkw = net_in["our_kw"], net_in["def_kw"], net_in["floor_kw"]
    goal(
        "keyword call below def called positionally",
        kw < dpos,
        f"{kw:.1f} vs {dpos:.1f} instr ({kw / dpos:.2f}x); "
        f"def by keyword {dkw:.1f}, floor by keyword {fkw:.1f} ({kw / fkw:.2f}x)",
    )
    m, dm = net_in["our_method"], net_in["def_method"]
    goal(
        "bound-method call below Python method",
        m < dm,
        f"{m:.1f} vs {dm:.1f} instr ({m / dm:.2f}x); floor {flr:.1f} ({m / flr:.2f}x)",
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
