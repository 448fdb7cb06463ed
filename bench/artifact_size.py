"""Memory and time of get_artifact_size_bytes over a local artifact folder.

Folders of 1,000 and 100,000 files (100 files a subfolder, sizes 0 to 12
bytes) are summed by:

  ours          get_artifact_size_bytes(run, model_info) on a file:// URI
  python loop   sum(f.stat().st_size for f in Path(p).glob("**/*") if f.is_file())
  walk + stat   the same walk and calls, nothing summed (the baseline)
  collected     sum([...]) over the same walk, a list built first (contrast)

Two measures:

  peak KiB      the highest memory traced by tracemalloc during the call,
                above what was in use before it.
  seconds       wall clock, best of several runs (tracemalloc off, garbage
                collector on as in normal use).

The "**" walk of pathlib in Python 3.11 keeps every path it has yielded (to
drop duplicates), and a path keeps its text once is_file() or stat() has
made it, so the walk itself grows with the number of files (about 0.4 KiB a
file). What the function adds on top of that walk is what has to stay flat.

Goals (reported as PASS/FAIL, never an error exit):

  1. flat: ours' peak above the walk's grows by less than 64 KiB from 1,000
     to 100,000 files (a collected list grows by hundreds).
  2. speed: ours takes no more than 1.05x the python loop's time on 100,000
     files.

Run it through its session, or with the python of an environment where the
package is installed, for example:

    nox -s bench-3.11 -- artifact_size [--quick] [--keep DIR]
    /var/tmp/velkor-nox/tests-3-11/bin/python bench/artifact_size.py [--quick]

--quick uses 10,000 files instead of 100,000; --keep DIR reuses (or makes)
the folders under DIR instead of a temporary folder.
"""

from __future__ import annotations

import argparse
import gc
import os
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path
from types import SimpleNamespace

# The source tree holds `velkor/` without compiled modules; keep it off the
# path so the installed package is the one imported.
_REPO_ROOT = Path(__file__).resolve().parent.parent
sys.path[:] = [p for p in sys.path if p not in ("", ".") and Path(p).resolve() != _REPO_ROOT]

os.environ.setdefault("MLFLOW_DISABLE_TELEMETRY", "true")
os.environ.setdefault("DO_NOT_TRACK", "true")

from velkor.model_registry.methods.frameworks import mlflow as adapter  # noqa: E402
from velkor.settings import MLFlowModelRegistryData, ModelRegistrySettings, settings  # noqa: E402

FILES_PER_FOLDER = 100
FLAT_LIMIT_KIB = 64
SPEED_LIMIT = 1.05


def make_folder(root: Path, count: int) -> int:
    """Fills root with `count` files; returns their total size."""
    marker = root / ".complete"
    total = sum(i % 13 for i in range(count))
    if marker.exists():
        return total
    for i in range(count):
        folder = root / f"d{i // FILES_PER_FOLDER:05d}"
        if i % FILES_PER_FOLDER == 0:
            folder.mkdir(parents=True, exist_ok=True)
        (folder / f"f{i:06d}").write_bytes(b"x" * (i % 13))
    marker.write_bytes(b"")  # empty: adds nothing to the total
    return total


def cases(root: Path):
    run = SimpleNamespace(info=SimpleNamespace(artifact_uri=root.as_uri()))
    model_info = SimpleNamespace(artifact_path=root.as_uri())
    path = str(root)

    def ours():
        return adapter.get_artifact_size_bytes(run, model_info)

    def python_loop():
        return sum(f.stat().st_size for f in Path(path).glob("**/*") if f.is_file())

    def walk_and_stat():
        for f in Path(path).glob("**/*"):
            if f.is_file():
                f.stat().st_size

    def collected():
        return sum([f.stat().st_size for f in Path(path).glob("**/*") if f.is_file()])

    return {"ours": ours, "python loop": python_loop, "walk + stat": walk_and_stat,
            "collected": collected}


def peak_kib(fn) -> float:
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        fn()
        return (tracemalloc.get_traced_memory()[1] - before) / 1024
    finally:
        tracemalloc.stop()


def best_seconds(fns: dict, runs: int) -> dict:
    """Best time of each case; the cases take turns, so that a slower spell
    of the machine falls on all of them alike."""
    best = dict.fromkeys(fns, float("inf"))
    for _ in range(runs):
        for name, fn in fns.items():
            started = time.perf_counter()
            fn()
            best[name] = min(best[name], time.perf_counter() - started)
    return best


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="10,000 files instead of 100,000")
    parser.add_argument("--keep", type=Path, help="make or reuse the folders here")
    parser.add_argument("--runs", type=int, default=5, help="timed runs per case (best counts)")
    args = parser.parse_args()

    # The size query wants a configured registry, even for local files.
    settings.model_registry = ModelRegistrySettings(data=MLFlowModelRegistryData(
        storage_url="http://127.0.0.1:9", access_key_id="unused", secret_access_key="unused"))

    counts = [1_000, 10_000 if args.quick else 100_000]
    with tempfile.TemporaryDirectory(prefix="velkor-bench-") as scratch:
        base = args.keep or Path(scratch)
        peaks, seconds = {}, {}
        for count in counts:
            root = base / f"artifacts-{count}"
            started = time.perf_counter()
            expected = make_folder(root, count)
            print(f"{count:>7,} files ({time.perf_counter() - started:.1f} s to lay out)")
            measured = cases(root)
            got = measured["ours"]()
            assert got == expected == measured["python loop"](), (got, expected)
            for name, fn in measured.items():
                peaks[count, name] = peak_kib(fn)
            runs = args.runs if count == counts[-1] else 1
            for name, best in best_seconds(measured, runs).items():
                seconds[count, name] = best

    names = ["ours", "python loop", "walk + stat", "collected"]
    print(f"\n{'':14}" + "".join(f"{f'{c:,} files':>26}" for c in counts))
    print(f"{'':14}" + "".join(f"{'peak KiB':>14}{'seconds':>12}" for _ in counts))
    for name in names:
        row = "".join(f"{peaks[c, name]:>14,.1f}{seconds[c, name]:>12.3f}" for c in counts)
        print(f"{name:<14}{row}")

    small, large = counts
    print("\nabove the peak of the walk itself (walk + stat):")
    growth = {}
    for name in ("ours", "python loop", "collected"):
        extra = [peaks[c, name] - peaks[c, "walk + stat"] for c in counts]
        growth[name] = extra[1] - extra[0]
        print(f"  {name:<12} {extra[0]:>10,.1f} KiB at {small:,}  {extra[1]:>10,.1f} KiB at "
              f"{large:,}  (grows {growth[name]:,.1f} KiB)")

    ratio = seconds[large, "ours"] / seconds[large, "python loop"]
    flat = growth["ours"] < FLAT_LIMIT_KIB
    fast = ratio <= SPEED_LIMIT
    print()
    print(f"{'PASS' if flat else 'FAIL'} 1. ours stays flat above the walk: grows "
          f"{growth['ours']:.1f} KiB (< {FLAT_LIMIT_KIB} KiB) from {small:,} to {large:,} files")
    print(f"{'PASS' if fast else 'FAIL'} 2. ours / python loop time on {large:,} files: "
          f"{ratio:.3f} (<= {SPEED_LIMIT})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
