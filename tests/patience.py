"""How long the suite's own waits may last.

Every timeout the tests set (a subprocess, a thread join, a server's start)
guards against a hang only: no verdict rests on it. Each is given as the
time it needs with room to spare on a quiet machine of a few cores, and
`patience(seconds)` stretches it for the machine the tests run on: an
aarch64 interpreter under qemu-user runs Python about 6.5 times as slowly as
the host (bench/README.md, "CI"), a machine of two cores has its lanes and
the servers the tests start share them, and a busy one gives each less.
VELKOR_PATIENCE multiplies on top (a slower machine than these).
"""

import os
import platform
import time
from pathlib import Path

EMULATED = 8  # qemu-user's cost, with room
SMALL = 2  # two cores or fewer: the lanes, the servers and the tests share them
# At most this much in all: a wait stretched past CI's budget guards nothing.
MOST = 24


def emulated():
    """Whether this interpreter is an aarch64 one that qemu-user runs (the
    kernel hands it to qemu through binfmt_misc, whose registration the
    project's aarch64 roots see through their /proc)."""
    return (platform.machine() == "aarch64"
            and Path("/proc/sys/fs/binfmt_misc/qemu-aarch64").exists())


def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def factor():
    """The stretch of every wait on this machine, now."""
    cores = _cores()
    stretch = EMULATED if emulated() else 1
    if cores <= 2:
        stretch *= SMALL
    # Runnable work beyond the cores (another run, a CPU hog): each process
    # gets its share of them.
    load = os.getloadavg()[0]
    if load > cores:
        stretch *= min(load / cores, 8)
    return min(stretch, MOST) * float(os.environ.get("VELKOR_PATIENCE") or 1)


def patience(seconds):
    """`seconds` stretched for this machine (factor())."""
    return seconds * factor()


def join_all(threads, seconds):
    """Joins `threads` within one deadline, patience(seconds) from now;
    returns whether any of them is still running."""
    deadline = time.monotonic() + patience(seconds)
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    return any(thread.is_alive() for thread in threads)
