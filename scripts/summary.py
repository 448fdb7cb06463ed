"""summary.py FOLDER [--total] [--since EPOCH]: one line per JUnit report in FOLDER, in the
order the runs ended ("main-py3.12: 2790 passed, 0 failed, 12 skipped in
95 s"), and with --total a closing "tests: ..." line over the suite's own
runs (its environments on each version; the checks, which run tests of the
same suite again, are left out of it). --since keeps the reports written
from that time on."""

import sys
import xml.etree.ElementTree as ET
from pathlib import Path


CHECKS = ("sanitize-", "tsan-", "valgrind-", "refcount-")


def counts(suites):
    count = lambda key: sum(int(s.get(key, 0)) for s in suites)  # noqa: E731
    failed = count("failures") + count("errors")
    skipped = count("skipped")
    return f"{count('tests') - failed - skipped} passed, {failed} failed, {skipped} skipped"


def suites_of(report):
    root = ET.parse(report).getroot()
    return [root] if root.tag == "testsuite" else list(root.iter("testsuite"))


def main(folder, total=False, since=0.0):
    reports = sorted((p for p in Path(folder).glob("*.xml") if p.stat().st_mtime >= since),
                     key=lambda p: p.stat().st_mtime)
    everything = []
    for report in reports:
        suites = suites_of(report)
        if not report.stem.startswith(CHECKS):
            everything += suites
        took = sum(float(s.get("time", 0)) for s in suites)
        print(f"{report.stem}: {counts(suites)} in {took:.0f} s")
    if total:
        print(f"tests: {counts(everything)}")


if __name__ == "__main__":
    args = sys.argv[2:]
    since = float(args[args.index("--since") + 1]) if "--since" in args else 0.0
    main(sys.argv[1], "--total" in args, since)
