"""The SQL builders, the factory and StrEnum.has_value against their
plain-Python twins (bench/twins/, loaded by twin_loader.py), in instructions
(callgrind) and in time.

Cases:

  build_select_query  per dialect: three filters (one of them like), two sort
                      records, limit and offset, on the host's pydantic
                      records
  ... MSSQL, one search
                      the same, with the twin's SQL Server window looking for
                      its ORDER BY with one `" ORDER BY " in query` instead of
                      its lexical scan (the same answer here): what the
                      builder itself costs, without the scan that dominates
                      the twin's SQL Server window (see bench/README.md)
  quote_identifier    PostgreSQL (a name with a quote to double) and Oracle
                      (a dotted name checked as an unquoted identifier)
  get_operator        InferenceDatabaseRecordsMatchType.gte
  get_builder         DatabaseType.postgresql
  has_value           InferenceDatabaseRecordsMatchType.has_value("like") (the
                      twin: the same enumeration over the twin's StrEnum)

Both sides must return equal results first. Each case's call is compiled
into a loop of its own, the same way for both sides. Instructions per call
come from callgrind (bench/callgrind_count.py: N calls against 2N in one
run, so start-up and warm-up cancel; exact and repeatable); times are the
best of several rounds that alternate between the two sides, garbage
collector off.

Bars, in instructions, twin against native (printed as PASS/FAIL; the exit
status is always 0): build_select_query at least 5x on every dialect (the
"one search" case standing for SQL Server), StrEnum.has_value at least 1.5x,
DBQueryBuilderFactory.get_builder at least 1.3x.

    nox -s bench-3.11 -- sqlforge [--quick] [--no-callgrind]
    /var/tmp/velkor-nox/tests-3-11/bin/python bench/sqlforge.py [--quick]
"""

from __future__ import annotations

import argparse
import gc
import sys
import time
from itertools import repeat
from pathlib import Path

# Keep the source tree (whose velkor/ has no compiled modules) off the path;
# bench/ itself stays, for the twins and the counting helper.
_REPO_ROOT = Path(__file__).resolve().parent.parent
sys.path[:] = [p for p in sys.path if p not in ("", ".") and Path(p).resolve() != _REPO_ROOT]

import callgrind_count  # noqa: E402
import twin_loader  # noqa: E402
from velkor.common.schemas import DatabaseType  # noqa: E402
from velkor.inference_services import sqlforge as native  # noqa: E402
from velkor.inference_services.schemas import (  # noqa: E402
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsMatchType,
    InferenceDatabaseRecordsSorting,
)

twin = twin_loader.sqlforge
# The twin once more, its SQL Server window looking for ORDER BY with one search.
one_search = twin_loader.load_twin("sqlforge_one_search", "inference_services/sqlforge.py")
one_search._tsql_has_top_level_order_by = lambda sql: " ORDER BY " in sql

# The least ratio (twin's instructions over native's) of each case whose
# name starts with the key; the plain SQL Server case is shown without one.
BARS = {"build_select_query": 5.0, "has_value": 1.5, "get_builder": 1.3}
UNBARRED = {"build_select_query MSSQL"}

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
    """name -> (expression, namespace for the native side, for the twin)."""
    out = {}
    select = "b.build_select_query('inference_records', s, f, 50, 100)"
    for dialect in DIALECTS:
        cls = f"{dialect}QueryBuilder"
        out[f"build_select_query {dialect}"] = (
            select,
            {"b": getattr(native, cls)(), "s": SORTING, "f": FILTERS},
            {"b": getattr(twin, cls)(), "s": SORTING, "f": FILTERS},
        )
    out["build_select_query MSSQL, one search"] = (
        select,
        {"b": native.MSSQLQueryBuilder(), "s": SORTING, "f": FILTERS},
        {"b": one_search.MSSQLQueryBuilder(), "s": SORTING, "f": FILTERS},
    )
    for dialect, name in [("PostgreSQL", 'model "name"'), ("Oracle", "app.inference_records")]:
        cls = f"{dialect}QueryBuilder"
        out[f"quote_identifier {dialect}"] = (
            "b.quote_identifier(n)",
            {"b": getattr(native, cls)(), "n": name},
            {"b": getattr(twin, cls)(), "n": name},
        )
    gte = InferenceDatabaseRecordsMatchType.gte
    out["get_operator"] = (
        "b.get_operator(m)",
        {"b": native.PostgreSQLQueryBuilder(), "m": gte},
        {"b": twin.PostgreSQLQueryBuilder(), "m": gte},
    )
    out["get_builder"] = (
        "F.get_builder(t)",
        {"F": native.DBQueryBuilderFactory, "t": DatabaseType.postgresql},
        {"F": twin.DBQueryBuilderFactory, "t": DatabaseType.postgresql},
    )
    out["has_value"] = (
        "E.has_value('like')",
        {"E": InferenceDatabaseRecordsMatchType},
        {"E": twin_loader.TwinMatchType},
    )
    return out


def same_result(expr, ns_native, ns_twin):
    a, b = eval(expr, ns_native), eval(expr, ns_twin)
    if expr.startswith("F."):
        return type(a).__name__ == type(b).__name__ and vars(a) == vars(b)
    return a == b


def make_loop(expr, namespace):
    """def loop(calls): for _ in repeat(None, calls): <expr>, over `namespace`."""
    code = f"def loop(calls):\n    for _ in repeat(None, calls):\n        {expr}\n"
    scope = dict(namespace, repeat=repeat)
    exec(code, scope)
    return scope["loop"]


def best_ns(loops, number, rounds):
    best = [float("inf")] * len(loops)
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(rounds):
            for i, loop in enumerate(loops):
                began = time.perf_counter()
                loop(number)
                best[i] = min(best[i], (time.perf_counter() - began) / number * 1e9)
    finally:
        if gc_was_enabled:
            gc.enable()
    return best


def worker(case, n):
    """Under callgrind: `<name>|native` or `<name>|twin`, n calls, then 2n."""
    name, side = case.rsplit("|", 1)
    expr, ns_native, ns_twin = cases()[name]
    loop = make_loop(expr, ns_native if side == "native" else ns_twin)
    loop(200)  # warm: the interpreter specialises, the caches fill
    callgrind_count.measure(loop, n)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer calls and rounds")
    callgrind_count.add_arguments(parser, default_calls=500)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker[0], int(args.worker[1]))
        return 0
    number, rounds = (2_000, 3) if args.quick else (20_000, 7)
    calls = args.calls or (200 if args.quick else 500)

    table = cases()
    for name, (expr, ns_native, ns_twin) in table.items():
        if not same_result(expr, ns_native, ns_twin):
            raise SystemExit(f"{name}: results differ: {eval(expr, ns_native)!r} != "
                             f"{eval(expr, ns_twin)!r}")
    print(f"Python {sys.version.split()[0]}; times: best of {rounds} rounds of {number} calls; ",
          end="")
    count = callgrind_count.wanted(args, calls)
    counts = {}
    if count:
        keys = [f"{name}|{side}" for name in table for side in ("native", "twin")]
        counts = callgrind_count.per_iteration(__file__, keys, calls, args.jobs, args.keep)

    print(f"\n  {'case':<38}{'native ns':>10}{'twin ns':>9}{'ratio':>7}"
          f"{'native ins':>12}{'twin ins':>10}{'ratio':>7}")
    verdicts = []
    for name, (expr, ns_native, ns_twin) in table.items():
        loops = [make_loop(expr, ns) for ns in (ns_native, ns_twin)]
        t_native, t_twin = best_ns(loops, number, rounds)
        line = f"  {name:<38}{t_native:>10.0f}{t_twin:>9.0f}{t_twin / t_native:>6.1f}x"
        if counts:
            i_native, i_twin = counts[f"{name}|native"], counts[f"{name}|twin"]
            line += f"{i_native:>12,.0f}{i_twin:>10,.0f}{i_twin / i_native:>6.2f}x"
            bar = next((b for prefix, b in BARS.items() if name.startswith(prefix)), None)
            if bar is not None and name not in UNBARRED:
                verdicts.append((name, i_twin / i_native, bar))
        print(line)
    print()
    for name, ratio, bar in verdicts:
        print(f"{'PASS' if ratio >= bar else 'FAIL'}  {name}: {ratio:.2f}x in instructions "
              f"(bar {bar:g}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
