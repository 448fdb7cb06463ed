"""Filter and sort records of the host's types, for the SQL builder tests.

A module of its own, not conftest.py: every folder's conftest.py is a module
named "conftest", and which one `from conftest import ...` finds depends on
the folders a run names and their order."""

from velkor.inference_services.schemas import (
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsSorting,
)


def flt(column, match, value):
    return InferenceDatabaseRecordsFilter(column_name=column, match_type=match, match_value=value)


def srt(column, order="asc"):
    return InferenceDatabaseRecordsSorting(column_name=column, order_type=order)
