"""Filter and sort records of the host's types, and what ILIKE matches, for
the SQL builder tests.

A module of its own, not conftest.py: every folder's conftest.py is a module
named "conftest", and which one `from conftest import ...` finds depends on
the folders a run names and their order."""

import re

from velkor.inference_services.schemas import (
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsSorting,
)


def flt(column, match, value):
    return InferenceDatabaseRecordsFilter(column_name=column, match_type=match, match_value=value)


def srt(column, order="asc"):
    return InferenceDatabaseRecordsSorting(column_name=column, order_type=order)


def like(value, pattern):
    """ILIKE: % any run, _ any one character, a backslash escapes the next one."""
    regex = re.sub(
        r"\\(.)|%|_|[^%_\\]+",
        lambda m: re.escape(m[1]) if m[1] else ".*" if m[0] == "%" else "." if m[0] == "_" else re.escape(m[0]),
        pattern,
    )
    return re.fullmatch(regex, value, re.IGNORECASE | re.DOTALL) is not None
