"""Throughput of one thread against two (or more), for the native modules and their
plain-Python twins (bench/twins/), in two shapes:

  own     the server's shape: each thread serves its own requests (filter and
          sort records, values and models of its own, made by that thread
          from a JSON text, as a request's are), while the builders, the
          enumerations and their members, the classes and the module-level
          builders are shared by all threads
  shared  every thread calls the same function on the very same objects

Cases (each side calls the same thing; twins on the twin side):

  build_select_query <dialect>
                      a builder of the dialect from the factory (one builder
                      all threads share): two filters (one like), a sort
                      record, limit and offset
  has_value           InferenceDatabaseRecordsMatchType.has_value(<a value>)
                      (the twin: the same enumeration over the twin's StrEnum)
  get_builder         DBQueryBuilderFactory.get_builder(DatabaseType.postgresql)
  model_dump          modelshim.model_dump(<a pydantic model instance>), and
                      pydantic's own model_dump on the same instances (the
                      bar: what pydantic itself allows)
  len(shared list)    (shared shape) the interpreter alone: a builtin called
                      on a list every thread shares
  len(own list)       the same on a list of each thread's own: what the
                      machine allows the threads at all, this run
  cache: ...          (shared shape, with the test modules, velkor._frametest)
                      a class attribute read of one shared class through the
                      cache designs the frame chose between
                      (src/frame/README.md, Threads): this thread's cache with
                      the value held (the design taken), the same with a
                      reference taken per read, and one cache for all threads
                      under the class's lock; the twin side is the
                      interpreter's own getattr

Each thread calls a callable of its own (a partial made in that thread), so
that the loop itself shares nothing but what the shape shares.

Each thread calls its case in a loop for a fixed time; the rate of two
threads together (or of --threads N) is divided by the rate of one thread
measured right before it, and the ratio is the median of several rounds
(the machine's speed drifts from second to second; the native and twin
sides take turns within a round). With the interpreter lock off (a
free-threaded build) the bars are printed, in the own shape: two threads get
at least 1.8x one thread's throughput for build_select_query (every
dialect), has_value and get_builder, eight threads at least 7x for
build_select_query and get_builder (where the machine has the cores), and
model_dump at least 0.95x of pydantic's own model_dump's scaling; in the
shared shape, two threads at least the twin's scaling on every case. With
the lock on, the threads share one, and the figures only show what the lock
costs. The single-thread rate of the native side against the twin's is
printed too. The exit status is always 0.

    nox -s bench-3.13t -- scaling [--shape own|shared|both] [--threads N] [--quick] [--seconds S] [--rounds N]
    nox -s bench-3.13 -- scaling     # the same with the interpreter lock
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import threading
import time
from functools import partial
from itertools import repeat
from pathlib import Path

_REPO_ROOT = Path(__file__).resolve().parent.parent
sys.path[:] = [p for p in sys.path if p not in ("", ".") and Path(p).resolve() != _REPO_ROOT]

from pydantic import BaseModel  # noqa: E402

import twin_loader  # noqa: E402
from velkor import modelshim  # noqa: E402
from velkor.common.schemas import DatabaseType  # noqa: E402
from velkor.inference_services import sqlforge  # noqa: E402
from velkor.inference_services.schemas import (  # noqa: E402
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsMatchType,
    InferenceDatabaseRecordsSorting,
)

try:
    from velkor import _frametest
except ImportError:  # a release build: no test modules
    _frametest = None

# Bars of the own shape by thread count: (how much more than one thread,
# the cases held to it).
BARS = {2: (1.8, ("build_select_query", "has_value", "get_builder")),
        8: (7.0, ("build_select_query", "get_builder"))}
MODEL_DUMP_BAR = 0.95  # of pydantic's own model_dump's scaling
BATCH = 200
DIALECTS = ("PostgreSQL", "MSSQL", "Oracle", "Tibero")
twin_sqlforge = twin_loader.sqlforge
TwinMatchType = twin_loader.TwinMatchType


class Person(BaseModel):
    name: str
    age: int
    tags: list = []


# A request as it arrives: text, parsed by the thread that serves it.
REQUEST = json.dumps({
    "filters": [
        {"column_name": "model_version", "match_type": "eq", "match_value": 3},
        {"column_name": "request_body", "match_type": "like", "match_value": "x"},
    ],
    "sorting": [{"column_name": "created_at", "order_type": "desc"}],
    "value": "like",
    "person": {"name": "Ann", "age": 41, "tags": ["a", "b"]},
})


def request():
    """A request of the calling thread's own: its records, value and model."""
    data = json.loads(REQUEST)
    return {
        "filters": [InferenceDatabaseRecordsFilter(**f) for f in data["filters"]],
        "sorting": [InferenceDatabaseRecordsSorting(**s) for s in data["sorting"]],
        "value": data["value"],
        "person": Person(**data["person"]),
    }


SHARED = request()  # the shared shape's objects, made once
PG = DatabaseType.postgresql


class Probed:
    probe = object()  # not immortal: a reference taken to it is counted


def cases(shape):
    """name -> (native, twin): each a function that makes, in the thread that
    will call it, a callable of no arguments. Made per thread, so that the
    callable's own reference count is that thread's alone; in the own shape
    the request is made there too."""
    own = shape == "own"
    factories = (sqlforge.DBQueryBuilderFactory, twin_sqlforge.DBQueryBuilderFactory)
    table = {}

    def side(make):
        return (lambda: make(sqlforge, InferenceDatabaseRecordsMatchType, modelshim, 0),
                lambda: make(twin_sqlforge, TwinMatchType, twin_loader.modelshim, 1))

    def req():
        return request() if own else SHARED

    for dialect in DIALECTS:
        # One builder of each dialect for all threads, from each side's factory.
        builders = [f.get_builder(getattr(DatabaseType, dialect.lower())) for f in factories]

        def select(module, match_type, shim, i, builders=builders):
            r = req()
            return partial(builders[i].build_select_query, "t", r["sorting"], r["filters"], 10, 5)

        table[f"build_select_query {dialect}"] = side(select)
    table["has_value"] = side(lambda m, match_type, s, i: partial(match_type.has_value,
                                                                  req()["value"]))
    table["get_builder"] = side(lambda m, t, s, i: partial(factories[i].get_builder, PG))
    table["model_dump"] = side(lambda m, t, shim, i: partial(shim.model_dump, req()["person"]))
    table["pydantic model_dump"] = side(lambda m, t, s, i: req()["person"].model_dump)
    if not own:
        # What the interpreter itself costs: a builtin called on an object
        # every thread shares.
        table["len(shared list)"] = side(lambda *_: partial(len, SHARED["filters"]))
    # And what the machine allows: the same call on a list of the thread's own.
    table["len(own list)"] = side(lambda *_: partial(len, list(SHARED["filters"])))
    if own or _frametest is None:
        return table
    plain_read = lambda: partial(getattr, Probed, "probe")  # noqa: E731
    for name, probe in (
        ("cache: thread's, held", _frametest.held_class_probe),
        ("cache: thread's, ref", _frametest.counted_class_probe),
        ("cache: shared, locked", _frametest.locked_class_probe),
    ):
        table[name] = (lambda probe=probe: partial(probe, Probed), plain_read)
    return table


def rate(make, threads, seconds):
    """Calls per second of `threads` threads, each calling make()'s callable
    for `seconds`."""
    counts = [0] * threads
    stop = threading.Event()
    start = threading.Barrier(threads + 1)

    def loop(index):
        call = make()
        n = 0
        start.wait()
        while not stop.is_set():
            for _ in repeat(None, BATCH):
                call()
            n += BATCH
        counts[index] = n

    workers = [threading.Thread(target=loop, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    start.wait()
    began = time.perf_counter()
    time.sleep(seconds)
    stop.set()
    for worker in workers:
        worker.join()
    return sum(counts) / (time.perf_counter() - began)


def check(table):
    for name, (native, twin) in table.items():
        got = [native()(), twin()()]
        if name.startswith("cache:"):  # the probes return None once they have read it
            got = [got[0], None]
        elif name == "get_builder":  # new builders: compare what they hold
            got = [(type(b).__name__, vars(b)) for b in got]
        assert got[0] == got[1], (name, got)


def measure(shape, seconds, rounds, lock_on, threads, only=None):
    table = {name: sides for name, sides in cases(shape).items()
             if not only or name == "len(own list)" or name.startswith(tuple(only))}
    check(table)
    print(f"\n{shape} shape")
    print(f"{'case':30} {'native 1':>11} {f'native {threads}':>11} {'scale':>6}   "
          f"{'twin 1':>11} {f'twin {threads}':>11} {'scale':>6}   {'native/twin':>11}")
    scales = {}
    for name, (native, twin) in table.items():
        rates = {}  # (side, threads) -> one rate per round
        ratios = {"native": [], "twin": []}
        for _ in range(rounds):
            for side, make in (("native", native), ("twin", twin)):
                # One thread, then more, back to back: the machine's speed
                # drifts between rounds, so each round gives its own ratio.
                one, many = rate(make, 1, seconds), rate(make, threads, seconds)
                rates.setdefault((side, 1), []).append(one)
                rates.setdefault((side, threads), []).append(many)
                ratios[side].append(many / one)
        mid = {key: statistics.median(values) for key, values in rates.items()}
        scale = {side: statistics.median(values) for side, values in ratios.items()}
        scales[name] = scale
        print(f"{name:30} {mid['native', 1]:>11,.0f} {mid['native', threads]:>11,.0f} "
              f"{scale['native']:>5.2f}x   {mid['twin', 1]:>11,.0f} {mid['twin', threads]:>11,.0f} "
              f"{scale['twin']:>5.2f}x   {mid['native', 1] / mid['twin', 1]:>10.2f}x")
    if lock_on:
        return
    limit = scales["len(own list)"]["native"]
    print(f"(the machine's limit this run, len(own list): {limit:.2f}x)")
    bar_of, barred = BARS.get(threads, (None, ()))
    for name, scale in scales.items():
        native = scale["native"]
        if shape == "own" and name.startswith(barred):
            verdict, bar = native >= bar_of, f"bar {bar_of}x"
        elif shape == "own" and name == "model_dump" and "pydantic model_dump" in scales:
            pydantic_scale = scales["pydantic model_dump"]["native"]
            verdict = native >= MODEL_DUMP_BAR * pydantic_scale
            bar = f"bar {MODEL_DUMP_BAR} x pydantic's {pydantic_scale:.2f}x"
        elif shape == "shared" and threads == 2 and not name.startswith(("len(", "pydantic", "cache:")):
            verdict, bar = native >= scale["twin"], f"bar: the twin's {scale['twin']:.2f}x"
        else:
            continue
        print(f"{'PASS' if verdict else 'FAIL'}: {name} scales {native:.2f}x with {threads} threads "
              f"({bar})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--shape", choices=("own", "shared", "both"), default="both")
    parser.add_argument("--quick", action="store_true", help="fewer and shorter rounds")
    parser.add_argument("--seconds", type=float, default=1.0, help="length of one measurement")
    parser.add_argument("--rounds", type=int, default=5, help="rounds per case (medians are kept)")
    parser.add_argument("--threads", type=int, default=2,
                        help="threads measured against one (bars for 2 and 8)")
    parser.add_argument("--case", action="append", help="only the cases whose name starts so "
                        "(repeatable; len(own list) is always measured)")
    args = parser.parse_args()
    seconds, rounds = (0.3, 2) if args.quick else (args.seconds, args.rounds)
    lock_on = getattr(sys, "_is_gil_enabled", lambda: True)()
    print(f"Python {sys.version.split()[0]} ({'lock on' if lock_on else 'lock off'}), "
          f"{seconds:g} s per measurement, medians of {rounds} rounds, 1 thread against "
          f"{args.threads}; {os.cpu_count()} cores")
    for shape in ("own", "shared") if args.shape == "both" else (args.shape,):
        measure(shape, seconds, rounds, lock_on, args.threads, args.case)
    if lock_on:
        print("the lock is on: the threads take turns, so there is no scaling bar here")


if __name__ == "__main__":
    main()
