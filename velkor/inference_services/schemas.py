"""Filters and sort keys for reading inference records from a database.

Written for pydantic 1.10 and 2 alike.
"""

from typing import Any

from pydantic import BaseModel

from velkor.inference_services.values import (
    InferenceDatabaseRecordsMatchType,
    InferenceDatabaseRecordsSortOrderType,
)

__all__ = [
    "InferenceDatabaseRecordsFilter",
    "InferenceDatabaseRecordsMatchType",
    "InferenceDatabaseRecordsSorting",
]


def _with_plain_column_name(data: dict) -> dict:
    # The SQL builders need an exact str; pydantic 1 passes str subclasses
    # through unchanged (pydantic 2 already converts them).
    column_name = data.get("column_name")
    if isinstance(column_name, str) and type(column_name) is not str:
        data["column_name"] = str.__str__(column_name)
    return data


class InferenceDatabaseRecordsFilter(BaseModel):
    """Keep records whose ``column_name`` matches ``match_value``."""

    column_name: str
    match_type: InferenceDatabaseRecordsMatchType
    # "= ..." keeps it required under pydantic 1, which defaults Any to None.
    match_value: Any = ...

    def __init__(self, **data: Any) -> None:
        super().__init__(**_with_plain_column_name(data))


class InferenceDatabaseRecordsSorting(BaseModel):
    """Order records by ``column_name``."""

    column_name: str
    order_type: InferenceDatabaseRecordsSortOrderType = (
        InferenceDatabaseRecordsSortOrderType.asc
    )

    def __init__(self, **data: Any) -> None:
        super().__init__(**_with_plain_column_name(data))
