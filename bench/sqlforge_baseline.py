"""Plain-Python implementations of the SQL builders, the factory and
StrEnum.has_value: the same algorithms as the native modules (quoting rules,
SQL Server window with its ORDER BY check, Oracle window and the unquoted-name
check included), written as ordinary Python. bench/sqlforge.py measures the
native modules against these."""

import enum
import re
from abc import ABC, abstractmethod
from typing import Any, Dict, List, Optional, Tuple, Union

from velkor.common.schemas import DatabaseType
from velkor.inference_services.schemas import (
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsMatchType,
    InferenceDatabaseRecordsSorting,
)


class StrEnum(str, enum.Enum):
    @staticmethod
    def _generate_next_value_(name, start, count, last_values):
        return name

    @classmethod
    def has_value(cls, value: str) -> bool:
        return value in cls._value2member_map_


class MatchType(StrEnum):
    eq = enum.auto()
    like = enum.auto()
    gt = enum.auto()
    lt = enum.auto()
    gte = enum.auto()
    lte = enum.auto()
    ne = enum.auto()


# One dot-separated part of a name written unquoted: a letter, then letters,
# digits, _, $ or #.
_UNQUOTED_PART = r"[^\W\d_][\w$#]*"
_UNQUOTED = re.compile(rf"{_UNQUOTED_PART}(?:\.{_UNQUOTED_PART})*")

# T-SQL tokens that can hide the words ORDER BY: strings, quoted and
# bracketed names, comments (block comments nest, handled below), words.
_TSQL_TOKEN = re.compile(
    r"""(?P<space>\s+)|(?P<line>--[^\r\n]*)|(?P<block>/\*)"""
    r"""|'(?:[^']|'')*'?|"(?:[^"]|"")*"?|\[(?:[^\]]|\]\])*\]?"""
    r"""|(?P<word>[A-Za-z_@#\x80-\U0010ffff][\w@#$\x80-\U0010ffff]*)|\d[\d.]*|(?P<other>.)""",
    re.S,
)


def _skip_block_comment(sql, i):
    depth = 0
    while i < len(sql):
        if sql.startswith("/*", i):
            depth += 1
            i += 2
        elif sql.startswith("*/", i):
            i += 2
            depth -= 1
            if depth == 0:
                return i
        else:
            i += 1
    return i


def tsql_has_top_level_order_by(sql):
    depth, seen, after_order, ended = 0, False, False, False
    i = 0
    while i < len(sql):
        m = _TSQL_TOKEN.match(sql, i)
        kind = m.lastgroup
        if kind == "block":
            i = _skip_block_comment(sql, i)
            continue
        i = m.end()
        if kind in ("space", "line"):
            continue
        token = m.group()
        if token == ";":
            ended, depth, after_order = True, 0, False
            continue
        if ended:
            ended, seen = False, False
        if kind == "word":
            upper = token.upper()
            if depth == 0 and after_order and upper == "BY":
                seen = True
            after_order = depth == 0 and upper == "ORDER"
            continue
        after_order = False
        if token == "(":
            depth += 1
        elif token == ")" and depth > 0:
            depth -= 1
    return seen


class DBQueryBuilder(ABC):
    def __init__(self) -> None:
        self.identifier_quote = '"'
        self.supports_limit_offset = True
        self.use_ilike = False

    def validate_custom_query(self, query: str) -> bool:
        if not self.identifier_quote:
            return True
        return query.count(self.identifier_quote) % 2 == 0

    def build_select_query(
        self,
        table: str,
        sorting: Optional[Union[InferenceDatabaseRecordsSorting, List[InferenceDatabaseRecordsSorting]]] = None,
        filters: Optional[List[InferenceDatabaseRecordsFilter]] = None,
        limit: Optional[int] = None,
        offset: Optional[int] = None,
    ) -> Tuple[str, Dict[str, Any]]:
        query = f"SELECT * FROM {self.quote_identifier(table)}"
        params: Dict[str, Any] = {}
        if filters:
            conditions = []
            for f in filters:
                param_name = f"filter_value_{len(params)}"
                params[param_name] = f.match_value
                if f.match_type == InferenceDatabaseRecordsMatchType.like:
                    params[param_name] = f"%{f.match_value}%"
                    operator = "ILIKE" if self.use_ilike else "LIKE"
                    conditions.append(f"{self.quote_identifier(f.column_name)} {operator} :{param_name}")
                else:
                    conditions.append(
                        f"{self.quote_identifier(f.column_name)} "
                        f"{self.get_operator(f.match_type)} :{param_name}"
                    )
            query += " WHERE " + " AND ".join(conditions)
        sort_list = [sorting] if isinstance(sorting, InferenceDatabaseRecordsSorting) else sorting
        if sort_list:
            clauses = []
            for s in sort_list:
                column = self.quote_identifier(s.column_name)
                direction = f"{s.order_type.value}"
                if direction.lower() not in ("asc", "desc"):
                    raise ValueError(f"Invalid sort direction {direction!r}: expected 'asc' or 'desc'")
                clauses.append(f"{column} {direction}")
            query += " ORDER BY " + ", ".join(clauses)
        query = self.add_pagination(query, limit, offset)
        return query, params

    @abstractmethod
    def build_schema_query(self, table_name: str) -> str:
        raise NotImplementedError("Subclass must implement build_schema_query")

    def quote_identifier(self, identifier: str) -> str:
        q = f"{self.identifier_quote}"
        if not q:
            if not _UNQUOTED.fullmatch(identifier):
                raise ValueError(f"Invalid unquoted identifier {identifier!r}")
            return identifier
        close = "]" if q == "[" else q
        return q + identifier.replace(close, close + close) + close

    def get_operator(self, match_type) -> str:
        operators = {
            InferenceDatabaseRecordsMatchType.eq: "=",
            InferenceDatabaseRecordsMatchType.ne: "!=",
            InferenceDatabaseRecordsMatchType.gt: ">",
            InferenceDatabaseRecordsMatchType.lt: "<",
            InferenceDatabaseRecordsMatchType.gte: ">=",
            InferenceDatabaseRecordsMatchType.lte: "<=",
            InferenceDatabaseRecordsMatchType.like: "LIKE",
        }
        return operators[match_type]

    def add_pagination(self, query: str, limit: Optional[int], offset: Optional[int]) -> str:
        if not self.supports_limit_offset:
            return query
        if limit is not None:
            query += f" LIMIT {limit}"
        if offset is not None:
            query += f" OFFSET {offset}"
        return query


class PostgreSQLQueryBuilder(DBQueryBuilder):
    def __init__(self) -> None:
        super().__init__()
        self.use_ilike = True

    def build_schema_query(self, table_name: str) -> str:
        name = table_name.replace("'", "''")
        return f"SELECT column_name, data_type, is_nullable FROM information_schema.columns WHERE table_name = '{name}'"


class MSSQLQueryBuilder(DBQueryBuilder):
    def __init__(self) -> None:
        super().__init__()
        self.identifier_quote = "["

    def build_schema_query(self, table_name: str) -> str:
        name = table_name.replace("'", "''")
        return f"SELECT COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = N'{name}'"

    def add_pagination(self, query: str, limit: Optional[int], offset: Optional[int]) -> str:
        if limit is None and offset is None:
            return query
        if not tsql_has_top_level_order_by(query):
            query += " ORDER BY (SELECT NULL)"
        query += f" OFFSET {0 if offset is None else offset} ROWS"
        if limit is not None:
            query += f" FETCH NEXT {limit} ROWS ONLY"
        return query


class OracleQueryBuilder(DBQueryBuilder):
    def __init__(self) -> None:
        super().__init__()
        self.identifier_quote = ""
        self.supports_limit_offset = False

    def build_schema_query(self, table_name: str) -> str:
        name = table_name.replace("'", "''")
        return f"SELECT column_name FROM all_tab_columns WHERE table_name = UPPER('{name}')"

    def add_pagination(self, query: str, limit: Optional[int], offset: Optional[int]) -> str:
        if limit is None and offset is None:
            return query
        if offset is None:
            offset = 0
        bound = "" if limit is None else f" WHERE ROWNUM <= {offset + limit}"
        return f"""
                SELECT * FROM (
                    SELECT a.*, ROWNUM rnum FROM (
                        {query}
                    ) a{bound}
                ) WHERE rnum > {offset}
            """


class TiberoQueryBuilder(OracleQueryBuilder):
    """Tibero uses Oracle-compatible syntax"""


class DBQueryBuilderFactory:
    _builders = {
        DatabaseType.postgresql: PostgreSQLQueryBuilder,
        DatabaseType.oracle: OracleQueryBuilder,
        DatabaseType.mssql: MSSQLQueryBuilder,
        DatabaseType.tibero: TiberoQueryBuilder,
    }

    @classmethod
    def get_builder(cls, db_type):
        builder_class = cls._builders.get(db_type)
        if not builder_class:
            raise ValueError(f"Unsupported database type: {db_type}")
        return builder_class()
