"""Throughput of one thread against two, calling the same function on shared
objects, for the native modules and their plain-Python twins (bench/twins/).

Cases (each side calls the same thing on objects every thread shares):

  build_select_query  a PostgreSQL builder from the factory: two filters (one
                      like), a sort record, limit and offset
  has_value           InferenceDatabaseRecordsMatchType.has_value("like") (the
                      twin: the same enumeration over the twin's StrEnum)
  get_builder         DBQueryBuilderFactory.get_builder(DatabaseType.postgresql)
  model_dump          modelshim.model_dump(person) on one pydantic model
                      instance (and pydantic's own person.model_dump(), for
                      what pydantic itself allows)
  len(shared list)    the interpreter alone: a builtin called on a list every
                      thread shares, for what sharing costs before any code
                      of ours
  len(own list)       the same on a list of each thread's own: what the
                      machine allows two threads at all
  cache: ...          with the test modules (velkor._frametest): a class
                      attribute read of one shared class through the cache
                      designs the frame chose between (src/frame/README.md,
                      Threads): this thread's cache with the value held (the
                      design taken), the same with a reference taken per
                      read, and one cache for all threads under the class's
                      lock; the twin side is the interpreter's own getattr

Each thread calls a callable of its own (a partial or bound method made in
that thread), so that the loop itself shares nothing; the objects the call
works on are the shared ones.

Each thread calls its case in a loop for a fixed time; the rate of two
threads together is divided by the rate of one thread measured right before
it (the median of several rounds: this machine's speed drifts from second to
second). With the interpreter lock off (a free-threaded build),
the bar is that two threads get at least 1.8x one thread's throughput on the
native side; with the lock on, two threads share one, and the figures only
show what the lock costs. The single-thread rate of the native side against
the twin's is printed too (to compare a free-threaded build with its default
build). The exit status is always 0.

    nox -s bench-3.13t -- scaling [--quick] [--seconds S] [--rounds N]
    nox -s bench-3.13 -- scaling     # the same with the interpreter lock
"""

from __future__ import annotations

import argparse
import importlib.util
import statistics
import sys
import threading
import time
from enum import auto
from functools import partial
from itertools import repeat
from pathlib import Path

_REPO_ROOT = Path(__file__).resolve().parent.parent
sys.path[:] = [p for p in sys.path if p not in ("", ".") and Path(p).resolve() != _REPO_ROOT]
TWINS = _REPO_ROOT / "bench" / "twins" / "velkor"

from pydantic import BaseModel  # noqa: E402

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

BAR = 1.8
BARRED = ("build_select_query", "has_value", "get_builder", "model_dump")
BATCH = 200


def load_twin(name, path):
    """A twin module, under a name of its own (the native one stays loaded)."""
    spec = importlib.util.spec_from_file_location(f"twin_{name}", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


twin_enum = load_twin("enum_", TWINS / "common" / "enum_.py")
twin_sqlforge = load_twin("sqlforge", TWINS / "inference_services" / "sqlforge.py")
twin_modelshim = load_twin("modelshim", TWINS / "modelshim.py")


class TwinMatchType(twin_enum.StrEnum):
    eq = auto()
    like = auto()
    gt = auto()
    lt = auto()
    gte = auto()
    lte = auto()
    ne = auto()


class Person(BaseModel):
    name: str
    age: int
    tags: list = []


PERSON = Person(name="Ann", age=41, tags=["a", "b"])
FILTERS = [
    InferenceDatabaseRecordsFilter(column_name="model_version", match_type="eq", match_value=3),
    InferenceDatabaseRecordsFilter(column_name="request_body", match_type="like", match_value="x"),
]
SORTING = [InferenceDatabaseRecordsSorting(column_name="created_at", order_type="desc")]
PG = DatabaseType.postgresql


class Probed:
    probe = object()  # not immortal: a reference taken to it is counted


def cases():
    """name -> (native, twin): each a function that makes, in the thread that
    will call it, a callable of no arguments. Made per thread, so that the
    callable's own reference count is that thread's alone: the caller then
    adds no contention of its own (a bound method or partial passes its
    object and arguments on without taking references), and what the threads
    share is the objects the call works on."""
    native_builder = sqlforge.DBQueryBuilderFactory.get_builder(PG)
    twin_builder = twin_sqlforge.DBQueryBuilderFactory.get_builder(PG)
    native_factory, twin_factory = sqlforge.DBQueryBuilderFactory, twin_sqlforge.DBQueryBuilderFactory
    table = {
        "build_select_query": (
            lambda: partial(native_builder.build_select_query, "t", SORTING, FILTERS, 10, 5),
            lambda: partial(twin_builder.build_select_query, "t", SORTING, FILTERS, 10, 5),
        ),
        "has_value": (
            lambda: partial(InferenceDatabaseRecordsMatchType.has_value, "like"),
            lambda: partial(TwinMatchType.has_value, "like"),
        ),
        "get_builder": (
            lambda: partial(native_factory.get_builder, PG),
            lambda: partial(twin_factory.get_builder, PG),
        ),
        "model_dump": (
            lambda: partial(modelshim.model_dump, PERSON),
            lambda: partial(twin_modelshim.model_dump, PERSON),
        ),
        "pydantic model_dump": (lambda: PERSON.model_dump, lambda: PERSON.model_dump),
        # What the interpreter itself costs: a builtin called on an object
        # every thread shares.
        "len(shared list)": (lambda: partial(len, FILTERS), lambda: partial(len, FILTERS)),
        # And what the machine allows: the same call on a list of the thread's own.
        "len(own list)": (lambda: partial(len, list(FILTERS)), lambda: partial(len, list(FILTERS))),
    }
    if _frametest is None:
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer and shorter rounds")
    parser.add_argument("--seconds", type=float, default=1.0, help="length of one measurement")
    parser.add_argument("--rounds", type=int, default=5, help="rounds per case (medians are kept)")
    args = parser.parse_args()
    seconds, rounds = (0.3, 2) if args.quick else (args.seconds, args.rounds)
    lock_on = getattr(sys, "_is_gil_enabled", lambda: True)()
    print(f"Python {sys.version.split()[0]} ({'lock on' if lock_on else 'lock off'}), "
          f"{seconds:g} s per measurement, medians of {rounds} rounds")
    table = cases()
    for name, (native, twin) in table.items():
        got = [native()(), twin()()]
        if name.startswith("cache:"):  # the probes return None once they have read it
            got = [got[0], None]
        elif name == "get_builder":  # new builders: compare what they hold
            got = [(type(b).__name__, vars(b)) for b in got]
        assert got[0] == got[1], (name, got)
    print(f"{'case':22} {'native 1':>11} {'native 2':>11} {'scale':>6}   "
          f"{'twin 1':>11} {'twin 2':>11} {'scale':>6}   {'native/twin':>11}")
    verdicts = []
    for name, (native, twin) in table.items():
        rates = {}  # (side, threads) -> one rate per round
        scales = {"native": [], "twin": []}
        for _ in range(rounds):
            for side, make in (("native", native), ("twin", twin)):
                # One thread, then two, back to back: the machine's speed
                # drifts between rounds, so each round gives its own ratio.
                one, two = rate(make, 1, seconds), rate(make, 2, seconds)
                rates.setdefault((side, 1), []).append(one)
                rates.setdefault((side, 2), []).append(two)
                scales[side].append(two / one)
        mid = {key: statistics.median(values) for key, values in rates.items()}
        scale = {side: statistics.median(values) for side, values in scales.items()}
        print(f"{name:22} {mid['native', 1]:>11,.0f} {mid['native', 2]:>11,.0f} "
              f"{scale['native']:>5.2f}x   {mid['twin', 1]:>11,.0f} {mid['twin', 2]:>11,.0f} "
              f"{scale['twin']:>5.2f}x   {mid['native', 1] / mid['twin', 1]:>10.2f}x")
        if not lock_on and name in BARRED:
            verdicts.append((name, scale["native"]))
    if lock_on:
        print("the lock is on: two threads take turns, so there is no scaling bar here")
    for name, scale in verdicts:
        print(f"{'PASS' if scale >= BAR else 'FAIL'}: {name} scales {scale:.2f}x with two threads "
              f"(bar {BAR}x)")


if __name__ == "__main__":
    main()
