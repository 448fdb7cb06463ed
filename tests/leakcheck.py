"""Leak detection for native calls.

``assert_no_leak(fn, *args, expect=None, **kwargs)`` calls ``fn(*args, **kwargs)``
a few times to warm caches and free lists, then many more times, and fails if
either grew with the number of calls (in each of a few rounds, so that one-off
growth of the interpreter's own containers is not taken for a leak):

* the interpreter's allocated memory blocks (an object leaked per call), or
* the reference counts of ``fn`` and of every argument (a reference leaked per
  call, which allocates nothing), except immortal ones: from 3.12 on, None,
  True, small ints, interned strings and the like keep one fixed count, so a
  reference leaked to them changes nothing and is nothing to find, or
* under a debug interpreter (Py_DEBUG, where ``sys.gettotalrefcount()``
  exists), the total reference count of the interpreter, which must neither
  grow (a reference leaked to any object, a shared constant or a cached
  object included) nor fall (references released that were never owned).

The total is only meaningful when every extension module in the process was
compiled against the debug interpreter's own headers: in CPython 3.11 a
module built for the release ABI (which a debug interpreter loads too)
changes reference counts inline without updating the total, so the total
drifts with every call that goes through it even without a leak. The check
therefore refuses to run while such a module is loaded (nox -s refcount
builds an environment without any).

On 3.13's free-threaded build, once a second thread has started, every
class made is kept for good (immortal), with everything it references: there
a check whose calls build classes is skipped, saying so.

Memory is counted in pymalloc blocks; when pymalloc is off (PYTHONMALLOC=malloc,
as in the sanitizer run, where sys.getallocatedblocks() is always 0) it is
counted in bytes traced by tracemalloc instead. Those bytes include caches of
the interpreter that keep filling for tens of thousands of calls (building
classes, for one), so there the limit is three quarters of the smallest object
per call: still below any leaked object.

Under valgrind (the valgrind session sets VELKOR_LEAKCHECK=run) the helper
only makes RUN_ONLY_CALLS calls, each still checked against ``expect``, and
measures nothing: memcheck watches every access of those calls and reports
leaked blocks itself, and thousands of measured calls under it would take
hours.

With ``expect`` (an exception type or tuple of them) every call must raise it;
the exception is dropped each time, so an error path is measured the same way.
A callable that itself takes a keyword named ``expect`` or ``calls`` has to be
wrapped in a lambda.
"""

import contextlib
import gc
import importlib.machinery
import os
import sys
import sysconfig
import tracemalloc
import warnings

import pytest

WARMUP_CALLS = 50
CALLS = 1000
ATTEMPTS = 5
RUN_ONLY_CALLS = 3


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


_total_refcount = getattr(sys, "gettotalrefcount", None)


def _release_built_extensions():
    """Names of loaded extension modules not built for this debug interpreter
    (the first extension suffix is the interpreter's own: .cpython-311d-...)."""
    own, *others = importlib.machinery.EXTENSION_SUFFIXES
    found = []
    for name, module in list(sys.modules.items()):
        path = getattr(module, "__file__", None)
        if isinstance(path, str) and path.endswith(tuple(others)) and not path.endswith(own):
            found.append(f"{name} ({path})")
    return sorted(found)


def _check_total_is_sound():
    foreign = _release_built_extensions()
    assert not foreign, (
        "sys.gettotalrefcount() is not reliable here: these extension modules were "
        "built for another ABI and change reference counts without updating the "
        "total: " + ", ".join(foreign))


def _is_immortal(obj):
    """Whether this interpreter never changes obj's reference count (3.12 and
    later: the count of an immortal object reads as 2**32 - 1)."""
    if sys.version_info < (3, 12):
        return False
    is_immortal = getattr(sys, "_is_immortal", None)  # 3.14
    return is_immortal(obj) if is_immortal else sys.getrefcount(obj) >= 2**31


def _classes_are_kept():
    """Whether a class made now is kept for good, whatever holds it: 3.13's
    free-threaded build makes classes (and functions and code objects)
    immortal once a second thread has started, so memory grows with every
    class built, in Python or native code alike."""
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        return False
    return _is_immortal(type("Probe", (), {}))


def _class_count():
    """How many classes there are (every class is a subclass of object; one
    kept for good stays among its bases' subclasses)."""
    seen = {id(object)}
    todo = [object]
    while todo:
        for sub in type.__subclasses__(todo.pop()):
            if id(sub) not in seen:
                seen.add(id(sub))
                todo.append(sub)
    return len(seen)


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
    """Growth of memory in use, of each tracked object's reference count and of
    the total reference count (0 without a debug interpreter)."""
    gc.collect()
    refs_before = [sys.getrefcount(obj) for obj in tracked]
    memory_before = memory()
    total_before = _total_refcount() if _total_refcount else 0
    for _ in range(calls):
        once()
    gc.collect()
    total_grown = (_total_refcount() if _total_refcount else 0) - total_before
    memory_grown = memory() - memory_before
    refs_grown = [sys.getrefcount(obj) - before for obj, before in zip(tracked, refs_before)]
    return memory_grown, refs_grown, total_grown


def assert_no_leak(fn, *args, expect=None, calls=CALLS, **kwargs):
    once = _make_once(fn, args, kwargs, expect)
    if os.environ.get("VELKOR_LEAKCHECK") == "run":
        for _ in range(RUN_ONLY_CALLS):
            once()
        return
    tracked = [obj for obj in (fn, *args, *kwargs.values()) if not _is_immortal(obj)]
    ref_limit = _count_limit(calls)
    if _total_refcount:
        _check_total_is_sound()
    # Warnings the calls emit are dropped: pytest records every one, and that
    # record would grow with the calls (pydantic 2.12 warns on each
    # model_fields read from an instance, for one).
    with _memory_meter(calls) as (memory, memory_limit, unit), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        classes_before = _class_count() if _classes_are_kept() else None
        for _ in range(WARMUP_CALLS):
            once()
        if classes_before is not None and _class_count() > classes_before:
            pytest.skip("the calls build classes, which this interpreter keeps for good "
                        "(3.13's free-threaded build): the memory they take and the "
                        "references they hold grow by design")
        # A leak grows in every round; one-off growth (a container of the
        # interpreter resizing, a cache filling up) passes in a later round.
        for _ in range(ATTEMPTS):
            memory_grown, refs_grown, total_grown = _measure(once, tracked, calls, memory)
            if (memory_grown < memory_limit and all(grown < ref_limit for grown in refs_grown)
                    and abs(total_grown) < ref_limit):
                return
    after = f"after {calls} calls of {fn!r}"
    assert memory_grown < memory_limit, f"{memory_grown} {unit} more in use {after}"
    for obj, grown in zip(tracked, refs_grown):
        assert grown < ref_limit, f"{grown} references more to {obj!r} {after}"
    # Falling with the calls is a bug too: references released that were never owned.
    assert abs(total_grown) < ref_limit, f"total reference count changed by {total_grown} {after}"
