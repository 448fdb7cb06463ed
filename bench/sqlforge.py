"""The SQL builders, the factory and StrEnum.has_value against plain-Python
implementations of the same algorithms (bench/sqlforge_baseline.py).

Cases:

  build_select_query  per dialect: three filters (one of them like), two sort
                      records, limit and offset, on the host's pydantic records
  quote_identifier    PostgreSQL (a name with a quote to double) and Oracle
                      (a dotted name checked as an unquoted identifier)
  get_operator        InferenceDatabaseRecordsMatchType.gte
  get_builder         DatabaseType.postgresql
  has_value           InferenceDatabaseRecordsMatchType.has_value("like")

Each call is timed with timeit (the call expression compiled into timeit's
loop, the same way for both sides), best of several rounds that alternate
between the native and the Python side; the garbage collector is off. Before
timing, both sides must return equal results.

Bars (printed as PASS/FAIL, the exit status is always 0): build_select_query
at least 5x faster than the Python baseline on every dialect;
StrEnum.has_value at least 1.5x (aim for 2x); DBQueryBuilderFactory.get_builder
at least 1.3x.

Run it through its session, or with the python of an environment where the
package is installed:

    nox -s bench-3.11 -- sqlforge [--quick]
    /var/tmp/velkor-nox/tests-3-11/bin/python bench/sqlforge.py [--quick]
"""

from __future__ import annotations

import argparse
import gc
import sys
import timeit
from pathlib import Path

# Keep the source tree (whose velkor/ has no compiled modules) off the path;
# bench/ itself stays, for the baseline.
_REPO_ROOT = Path(__file__).resolve().parent.parent
sys.path[:] = [p for p in sys.path if p not in ("", ".") and Path(p).resolve() != _REPO_ROOT]

import sqlforge_baseline as py  # noqa: E402
from velkor.common.schemas import DatabaseType  # noqa: E402
from velkor.inference_services import sqlforge as native  # noqa: E402
from velkor.inference_services.schemas import (  # noqa: E402
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsMatchType,
    InferenceDatabaseRecordsSorting,
)

# The least speed-up of each case whose name starts with the key.
BARS = {"build_select_query": 5.0, "StrEnum.has_value": 1.5, "get_builder": 1.3}
HAS_VALUE_AIM = 2.0

FILTERS = [
    InferenceDatabaseRecordsFilter(column_name="model_version", match_type="eq", match_value=3),
    InferenceDatabaseRecordsFilter(column_name="response_time", match_type="gte", match_value=0.25),
    InferenceDatabaseRecordsFilter(column_name="request_body", match_type="like", match_value="error"),
]
SORTING = [
    InferenceDatabaseRecordsSorting(column_name="created_at", order_type="desc"),
    InferenceDatabaseRecordsSorting(column_name="id", order_type="asc"),
]
DIALECTS = ["PostgreSQL", "MSSQL", "Oracle", "Tibero"]


def cases():
    """name -> (expression, namespace for the native side, for the Python side)."""
    out = {}
    for dialect in DIALECTS:
        cls = f"{dialect}QueryBuilder"
        out[f"build_select_query {dialect}"] = (
            "b.build_select_query('inference_records', s, f, 50, 100)",
            {"b": getattr(native, cls)(), "s": SORTING, "f": FILTERS},
            {"b": getattr(py, cls)(), "s": SORTING, "f": FILTERS},
        )
    for dialect, name in [("PostgreSQL", 'model "name"'), ("Oracle", "app.inference_records")]:
        cls = f"{dialect}QueryBuilder"
        out[f"quote_identifier {dialect}"] = (
            "b.quote_identifier(n)",
            {"b": getattr(native, cls)(), "n": name},
            {"b": getattr(py, cls)(), "n": name},
        )
    gte = InferenceDatabaseRecordsMatchType.gte
    out["get_operator"] = (
        "b.get_operator(m)",
        {"b": native.PostgreSQLQueryBuilder(), "m": gte},
        {"b": py.PostgreSQLQueryBuilder(), "m": gte},
    )
    out["get_builder"] = (
        "F.get_builder(t)",
        {"F": native.DBQueryBuilderFactory, "t": DatabaseType.postgresql},
        {"F": py.DBQueryBuilderFactory, "t": DatabaseType.postgresql},
    )
    out["StrEnum.has_value"] = (
        "E.has_value('like')",
        {"E": InferenceDatabaseRecordsMatchType},
        {"E": py.MatchType},
    )
    return out


def same_result(expr, ns_native, ns_py):
    a, b = eval(expr, ns_native), eval(expr, ns_py)
    if expr.startswith("F."):
        return type(a).__name__ == type(b).__name__ and vars(a) == vars(b)
    return a == b


def best_per_call(timers, number, repeats):
    best = [float("inf")] * len(timers)
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(repeats):
            for i, timer in enumerate(timers):
                best[i] = min(best[i], timer.timeit(number) / number)
    finally:
        if gc_was_enabled:
            gc.enable()
    return best


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer calls and rounds")
    args = parser.parse_args()
    number, repeats = (2_000, 3) if args.quick else (20_000, 7)

    print(f"Python {sys.version.split()[0]}; best of {repeats} rounds of {number} calls\n")
    print(f"  {'case':<32}{'native ns':>11}{'python ns':>11}{'speed-up':>10}")
    verdicts = {}
    for name, (expr, ns_native, ns_py) in cases().items():
        bar = next((b for prefix, b in BARS.items() if name.startswith(prefix)), None)
        if not same_result(expr, ns_native, ns_py):
            print(f"  {name:<32} results differ: {eval(expr, ns_native)!r} != {eval(expr, ns_py)!r}")
            verdicts[name] = (False, bar, None)
            continue
        timers = [timeit.Timer(expr, globals=ns) for ns in (ns_native, ns_py)]
        t_native, t_py = best_per_call(timers, number, repeats)
        ratio = t_py / t_native
        print(f"  {name:<32}{t_native * 1e9:>11.0f}{t_py * 1e9:>11.0f}{ratio:>9.1f}x")
        if bar is not None:
            verdicts[name] = (ratio >= bar, bar, ratio)
        if name == "StrEnum.has_value" and ratio < HAS_VALUE_AIM:
            print(f"  {'':<32}below the {HAS_VALUE_AIM:.0f}x aim")

    print()
    for name, (ok, bar, ratio) in verdicts.items():
        shown = "results differ" if ratio is None else f"{ratio:.1f}x"
        print(f"{'PASS' if ok else 'FAIL'}  {name}: {shown} (bar {bar:g}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
