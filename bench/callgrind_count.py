"""Instructions per loop iteration, counted by valgrind's callgrind.

A benchmark script re-runs itself under callgrind once per case with
`--worker CASE N`; its worker calls `measure(loop, n)`, which runs the loop
n times and then 2n times between marker calls at which callgrind dumps its
counters. The difference of the two parts is exactly n iterations: start-up,
imports, warm-up and the fixed cost of entering a loop all cancel.
"""

from __future__ import annotations

import argparse
import gc
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

_TOTAL = re.compile(rb"^(?:summary|totals):\s*(\d+)", re.MULTILINE)
# callgrind dumps its counters on entry to getppid, so the last part of a
# worker's run holds loop(2n), and the third from last loop(n).
_MARKER = "getppid"


def add_arguments(ap, default_calls: int) -> None:
    """The options every counting benchmark takes, and its hidden worker mode."""
    ap.add_argument("--no-callgrind", action="store_true", help="skip instruction counts")
    ap.add_argument(
        "--calls", type=int, help=f"calls per callgrind run (N; default {default_calls})"
    )
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="parallel valgrind runs")
    ap.add_argument("--keep", metavar="DIR", help="keep the callgrind out files in DIR")
    ap.add_argument("--worker", nargs=2, metavar=("CASE", "N"), help=argparse.SUPPRESS)


def wanted(args, n: int) -> bool:
    """Whether to count; ends the report's header line with what happens."""
    if args.no_callgrind:
        print("callgrind: off")
    elif shutil.which("valgrind") is None:
        print("callgrind: valgrind not found, skipped")
    else:
        print(f"callgrind: N={n} vs 2N calls in one run")
        return True
    return False


def measure(loop, n: int) -> None:
    """The worker's side: loop(n), then loop(2n), each between two markers.
    Each loop starts right after a full collection (counted apart, between
    markers of its own), so that the collections the loops make, and what
    they cost, are the same from run to run: where the collector's counters
    stood when a loop began would otherwise depend on all that the process
    did before, down to the length of its paths."""
    gc.collect()
    os.getppid()
    loop(n)
    os.getppid()
    gc.collect()
    os.getppid()
    loop(2 * n)
    os.getppid()


def _part_total(path: str) -> int:
    with open(path, "rb") as fh:
        match = _TOTAL.search(fh.read())
    if not match:
        raise RuntimeError(f"no instruction total in {path}")
    return int(match.group(1))


def _one_case(script: str, case: str, n: int, out_dir: str) -> float:
    out = os.path.join(out_dir, f"callgrind.{case}.out")
    cmd = [
        "valgrind",
        "--tool=callgrind",
        f"--dump-before={_MARKER}",
        f"--callgrind-out-file={out}",
        sys.executable,
        os.path.abspath(script),
        "--worker",
        case,
        str(n),
    ]
    base = os.path.basename(out)

    def parts():
        return sorted(
            (int(name.rsplit(".", 1)[1]), name)
            for name in os.listdir(out_dir)
            if name.startswith(base + ".") and name.rsplit(".", 1)[1].isdigit()
        )

    for _, name in parts():  # stale dumps of an earlier run in a kept directory
        os.unlink(os.path.join(out_dir, name))
    env = dict(os.environ, PYTHONHASHSEED="0", PYTHONDONTWRITEBYTECODE="1")
    proc = subprocess.run(cmd, capture_output=True, env=env, cwd=out_dir)
    if proc.returncode != 0:
        raise RuntimeError(
            f"callgrind run for {case} failed:\n{proc.stderr.decode(errors='replace')}"
        )
    dumps = parts()
    if len(dumps) < 4:
        raise RuntimeError(f"callgrind run for {case}: expected 4 dumps, found {len(dumps)}")
    once = _part_total(os.path.join(out_dir, dumps[-3][1]))  # loop(n); then the collection
    twice = _part_total(os.path.join(out_dir, dumps[-1][1]))  # loop(2n)
    return (twice - once) / n


def per_iteration(script: str, cases, n: int, jobs: int, keep_dir: str | None) -> dict:
    """{case: instructions per loop iteration}, one valgrind run per case of
    `script --worker CASE N`."""
    out_dir = keep_dir or tempfile.mkdtemp(prefix="velkor-callgrind-")
    os.makedirs(out_dir, exist_ok=True)
    try:
        with ThreadPoolExecutor(max_workers=jobs) as pool:
            counts = list(pool.map(lambda c: _one_case(script, c, n, out_dir), cases))
    finally:
        if not keep_dir:
            shutil.rmtree(out_dir, ignore_errors=True)
    return dict(zip(cases, counts))
