# Stub of the compiled module velkor.inference_services.sqlforge
# (src/velkor/inference_services/sqlforge.cpp): SQL text with named bind
# parameters, one builder per database family, and the factory.
from abc import ABC as ABC, abstractmethod as abstractmethod
from collections.abc import Iterable
from typing import Any, ClassVar, Literal, TypeAlias, overload

from velkor.common.schemas import DatabaseType as DatabaseType
from velkor.inference_services.schemas import (
    InferenceDatabaseRecordsFilter as InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsMatchType as InferenceDatabaseRecordsMatchType,
    InferenceDatabaseRecordsSorting as InferenceDatabaseRecordsSorting,
)

class DBQueryBuilder(ABC):
    # Set by __init__: the quote opening a name ("" writes names unquoted and
    # checked), whether LIMIT/OFFSET is written, and whether `like` is ILIKE.
    identifier_quote: str
    supports_limit_offset: bool
    use_ilike: bool
    def __init__(self) -> None: ...
    def validate_custom_query(self, query: str) -> bool: ...
    # The SQL text and its bind parameters ("filter_value_<n>" -> the filter's
    # match_value, or "%<match_value>%" for `like`). `sorting` is one record or
    # any iterable of them; `filters` must be a list.
    def build_select_query(
        self,
        table: str,
        sorting: InferenceDatabaseRecordsSorting | Iterable[InferenceDatabaseRecordsSorting] | None = None,
        filters: list[InferenceDatabaseRecordsFilter] | None = None,
        limit: int | None = None,
        offset: int | None = None,
    ) -> tuple[str, dict[str, Any]]: ...
    @abstractmethod
    def build_schema_query(self, table_name: str) -> str: ...
    def quote_identifier(self, identifier: str) -> str: ...
    def get_operator(self, match_type: InferenceDatabaseRecordsMatchType) -> str: ...
    def add_pagination(self, query: str, limit: int | None, offset: int | None) -> str: ...

# The dialects override __init__, validate_custom_query and (SQL Server,
# Oracle) add_pagination with the base's signatures; only the schema query,
# abstract in the base, needs declaring again.
class PostgreSQLQueryBuilder(DBQueryBuilder):
    def build_schema_query(self, table_name: str) -> str: ...

class MSSQLQueryBuilder(DBQueryBuilder):
    def build_schema_query(self, table_name: str) -> str: ...

class OracleQueryBuilder(DBQueryBuilder):
    def build_schema_query(self, table_name: str) -> str: ...

class TiberoQueryBuilder(OracleQueryBuilder): ...

ConcreteQueryBuilder: TypeAlias = (
    PostgreSQLQueryBuilder | OracleQueryBuilder | MSSQLQueryBuilder | TiberoQueryBuilder
)
BuilderType: TypeAlias = type[ConcreteQueryBuilder]

class DBQueryBuilderFactory:
    _builders: ClassVar[dict[DatabaseType, BuilderType]]
    ConcreteQueryBuilder: TypeAlias = (
        PostgreSQLQueryBuilder | OracleQueryBuilder | MSSQLQueryBuilder | TiberoQueryBuilder
    )
    # A new builder of the database type's dialect; ValueError for a type
    # without one (DatabaseType.mysql).
    @overload
    @classmethod
    def get_builder(cls, db_type: Literal[DatabaseType.postgresql]) -> PostgreSQLQueryBuilder: ...
    @overload
    @classmethod
    def get_builder(cls, db_type: Literal[DatabaseType.oracle]) -> OracleQueryBuilder: ...
    @overload
    @classmethod
    def get_builder(cls, db_type: Literal[DatabaseType.mssql]) -> MSSQLQueryBuilder: ...
    @overload
    @classmethod
    def get_builder(cls, db_type: Literal[DatabaseType.tibero]) -> TiberoQueryBuilder: ...
    @overload
    @classmethod
    def get_builder(cls, db_type: DatabaseType) -> ConcreteQueryBuilder: ...

__test__: dict[str, str]
