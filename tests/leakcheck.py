"""Leak detection for native calls.

``assert_no_leak(fn, *args, expect=None, **kwargs)`` calls ``fn(*args, **kwargs)``
a few times to warm caches and free lists, then many more times, and fails if
either grew with the number of calls (in each of a few rounds, so that one-off
growth of the interpreter's own containers is not taken for a leak):

* the interpreter's allocated memory blocks (an object leaked per call), or
* the reference counts of ``fn`` and of every argument (a reference leaked per
  call, which allocates nothing).

Memory is counted in pymalloc blocks; when pymalloc is off (PYTHONMALLOC=malloc,
as in the sanitizer run, where sys.getallocatedblocks() is always 0) it is
counted in bytes traced by tracemalloc instead. Those bytes include caches of
the interpreter that keep filling for tens of thousands of calls (building
classes, for one), so there the limit is three quarters of the smallest object
per call: still below any leaked object.

With ``expect`` (an exception type or tuple of them) every call must raise it;
the exception is dropped each time, so an error path is measured the same way.
A callable that itself takes a keyword named ``expect`` or ``calls`` has to be
wrapped in a lambda.
"""

import contextlib
import gc
import sys
import tracemalloc

WARMUP_CALLS = 50
CALLS = 1000
ATTEMPTS = 5


# The smallest object (object()) takes 16 bytes.
MIN_OBJECT_BYTES = 16


def _count_limit(calls):
    # One leaked object or reference per call shows up as `calls`; unrelated
    # interpreter bookkeeping stays far below a tenth of that.
    return calls // 10


@contextlib.contextmanager
def _memory_meter(calls):
    """Yields (read, limit, unit): read() gives the memory in use; growth over
    `calls` calls must stay below `limit`."""
    if sys.getallocatedblocks() > 0:  # pymalloc in use
        yield sys.getallocatedblocks, _count_limit(calls), "memory blocks"
        return
    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start()
    try:
        limit = calls * MIN_OBJECT_BYTES * 3 // 4
        yield (lambda: tracemalloc.get_traced_memory()[0]), limit, "bytes"
    finally:
        if started:
            tracemalloc.stop()


def _make_once(fn, args, kwargs, expect):
    if expect is None:

        def once():
            fn(*args, **kwargs)

    else:

        def once():
            try:
                fn(*args, **kwargs)
            except expect:
                return
            raise AssertionError(f"{fn!r}{args!r} did not raise {expect!r}")

    return once


def _measure(once, tracked, calls, memory):
    """Growth of memory in use and of each tracked object's reference count."""
    gc.collect()
    refs_before = [sys.getrefcount(obj) for obj in tracked]
    memory_before = memory()
    for _ in range(calls):
        once()
    gc.collect()
    memory_grown = memory() - memory_before
    refs_grown = [sys.getrefcount(obj) - before for obj, before in zip(tracked, refs_before)]
    return memory_grown, refs_grown


def assert_no_leak(fn, *args, expect=None, calls=CALLS, **kwargs):
    once = _make_once(fn, args, kwargs, expect)
    tracked = (fn, *args, *kwargs.values())
    ref_limit = _count_limit(calls)
    with _memory_meter(calls) as (memory, memory_limit, unit):
        for _ in range(WARMUP_CALLS):
            once()
        # A leak grows in every round; one-off growth (a container of the
        # interpreter resizing, a cache filling up) passes in a later round.
        for _ in range(ATTEMPTS):
            memory_grown, refs_grown = _measure(once, tracked, calls, memory)
            if memory_grown < memory_limit and all(grown < ref_limit for grown in refs_grown):
                return
    after = f"after {calls} calls of {fn!r}"
    assert memory_grown < memory_limit, f"{memory_grown} {unit} more in use {after}"
    for obj, grown in zip(tracked, refs_grown):
        assert grown < ref_limit, f"{grown} references more to {obj!r} {after}"
