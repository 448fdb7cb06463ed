"""Kinds of databases the services talk to."""

import enum


class DatabaseType(str, enum.Enum):
    """A database kind; each value is the kind's lower-case name."""

    postgresql = "postgresql"
    oracle = "oracle"
    mssql = "mssql"
    tibero = "tibero"
    # Known, but no SQL builder serves it: callers must reject it.
    mysql = "mysql"

    # A (str, Enum) mixin formats as "DatabaseType.mysql" on Python 3.11+;
    # query text and messages need the bare value.
    def __str__(self) -> str:
        return self.value

    def __format__(self, format_spec: str) -> str:
        return format(self.value, format_spec)
