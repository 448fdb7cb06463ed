"""Plain-Python twin of the native module velkor.inference_services.sqlforge,
the baseline of bench/import_time.py and bench/sqlforge.py: the same imports,
classes, aliases and globals in the same order, with method bodies that
follow the native ones (the lexical scans of SQL text included, as private
functions here). Arguments are not type-tested the way the native methods
test them. Never imported by the package."""

from abc import ABC, abstractmethod
from typing import Any, Dict, Optional, Tuple, Union, List, Type

from velkor.inference_services.schemas import InferenceDatabaseRecordsFilter, InferenceDatabaseRecordsSorting
from velkor.common.schemas import DatabaseType
from velkor.inference_services.schemas import InferenceDatabaseRecordsMatchType


# --- lexical scans: strings, quoted names and comments hide keywords


def _is_digit(c):
    return "0" <= c <= "9" and c != ""


def _is_ascii_letter(c):
    return ("a" <= c <= "z" or "A" <= c <= "Z") and c != ""


def _word_is(word, keyword):
    return word.isascii() and word.upper() == keyword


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


def _skip_blank(sql, i):
    while i < len(sql):
        c = sql[i]
        if c in " \t\n\r\f\v":
            i += 1
        elif sql.startswith("--", i):
            while i < len(sql) and sql[i] not in "\n\r":
                i += 1
        elif sql.startswith("/*", i):
            i = _skip_block_comment(sql, i)
        else:
            break
    return i


def _skip_quoted(sql, i, close):
    i += 1
    while i < len(sql):
        if sql[i] == close:
            if sql[i + 1 : i + 2] != close:
                return i + 1
            i += 1
        i += 1
    return i


def _skip_escape_string(sql, i):
    i += 1
    while i < len(sql):
        c = sql[i]
        if c == "\\":
            i += 1
        elif c == "'":
            if sql[i + 1 : i + 2] != "'":
                return i + 1
            i += 1
        i += 1
    return i


def _pg_word_start(c):
    return _is_ascii_letter(c) or c == "_" or c >= "\x80"


def _pg_tag_char(c):
    return _pg_word_start(c) or _is_digit(c)


def _pg_word_char(c):
    return _pg_tag_char(c) or c == "$"


def _skip_dollar_quoted(sql, start):
    i = start + 1
    if sql[i : i + 1] != "$":
        if not _pg_word_start(sql[i : i + 1]):
            return 0
        while _pg_tag_char(sql[i : i + 1]):
            i += 1
        if sql[i : i + 1] != "$":
            return 0
    tag = sql[start : i + 1]
    end = sql.find(tag, i + 1)
    return len(sql) if end < 0 else end + len(tag)


def _pg_creates_function_or_copies(sql):
    state = None
    statement_start = True
    i = _skip_blank(sql, 0)
    while i < len(sql):
        c = sql[i]
        if c == ";":
            statement_start, state = True, None
        elif _pg_word_start(c) and not (c in "eE" and sql[i + 1 : i + 2] == "'"):
            begin = i
            while _pg_word_char(sql[i : i + 1]):
                i += 1
            word = sql[begin:i]
            if statement_start and _word_is(word, "COPY"):
                return True
            if _word_is(word, "CREATE"):
                state = "create"
            elif state == "create" and _word_is(word, "OR"):
                state = "create_or"
            elif state == "create_or" and _word_is(word, "REPLACE"):
                state = "create_or_replace"
            elif state in ("create", "create_or_replace") and _word_is(word, "FUNCTION"):
                return True
            else:
                state = None
            statement_start = False
            i = _skip_blank(sql, i)
            continue
        else:
            state, statement_start = None, False
            if c in "eE":
                i = _skip_escape_string(sql, i + 1) - 1
            elif c in "'\"":
                i = _skip_quoted(sql, i, c) - 1
            elif c == "$" and _skip_dollar_quoted(sql, i):
                i = _skip_dollar_quoted(sql, i) - 1
            elif _is_digit(c):
                while _is_digit(sql[i + 1 : i + 2]) or sql[i + 1 : i + 2] in (".", "_"):
                    i += 1
        i = _skip_blank(sql, i + 1)
    return False


def _tsql_word_start(c):
    return _is_ascii_letter(c) or c in ("_", "@", "#") or c >= "\x80"


def _tsql_word_char(c):
    return _tsql_word_start(c) or _is_digit(c) or c == "$"


def _tsql_has_top_level_order_by(sql):
    depth, seen, after_order, ended = 0, False, False, False
    i = _skip_blank(sql, 0)
    while i < len(sql):
        c = sql[i]
        if c == ";":
            ended, depth, after_order = True, 0, False
            i = _skip_blank(sql, i + 1)
            continue
        if ended:
            ended, seen = False, False
        if _tsql_word_start(c):
            begin = i
            while _tsql_word_char(sql[i : i + 1]):
                i += 1
            word = sql[begin:i]
            if depth == 0 and after_order and _word_is(word, "BY"):
                seen = True
            after_order = depth == 0 and _word_is(word, "ORDER")
            i = _skip_blank(sql, i)
            continue
        after_order = False
        if c in "'\"":
            i = _skip_quoted(sql, i, c)
        elif c == "[":
            i = _skip_quoted(sql, i, "]")
        elif _is_digit(c):
            while _is_digit(sql[i : i + 1]) or sql[i : i + 1] == ".":
                i += 1
        else:
            if c == "(":
                depth += 1
            elif c == ")" and depth > 0:
                depth -= 1
            i += 1
        i = _skip_blank(sql, i)
    return seen


def _is_unquoted_identifier(name):
    part_start = True
    for c in name:
        if part_start:
            if not c.isalpha():
                return False
            part_start = False
        elif c == ".":
            part_start = True
        elif not c.isalnum() and c not in "_$#":
            return False
    return not part_start


# --- the builders


class DBQueryBuilder(ABC):
    """Abstract base class for database-specific query builders"""

    def __init__(self) -> "None":
        self.identifier_quote = '"'
        self.supports_limit_offset = True
        self.use_ilike = False

    def validate_custom_query(self, query: "str") -> "bool":
        """Validate if custom query is safe to execute

        Parameters
        ----------
        query : str
            Custom SQL query to validate

        Returns
        -------
        bool
            True if query is safe, False otherwise
        """
        if not self.identifier_quote:
            return True
        return query.count(self.identifier_quote) % 2 == 0

    def build_select_query(
        self,
        table: "str",
        sorting: "Optional[Union[InferenceDatabaseRecordsSorting, List[InferenceDatabaseRecordsSorting]]]" = None,
        filters: "Optional[List[InferenceDatabaseRecordsFilter]]" = None,
        limit: "Optional[int]" = None,
        offset: "Optional[int]" = None,
    ) -> "Tuple[str, Dict[str, Any]]":
        """Common query building logic for all RDBs"""
        query = f"SELECT * FROM {self.quote_identifier(table)}"
        params = {}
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
                    column = self.quote_identifier(f.column_name)
                    conditions.append(f"{column} {self.get_operator(f.match_type)} :{param_name}")
            query += " WHERE " + " AND ".join(conditions)
        sort_list = [sorting] if isinstance(sorting, InferenceDatabaseRecordsSorting) else sorting
        if sort_list:
            clauses = []
            for s in sort_list:
                column = self.quote_identifier(s.column_name)
                direction = f"{s.order_type.value}"
                if not (_word_is(direction, "ASC") or _word_is(direction, "DESC")):
                    raise ValueError(f"Invalid sort direction {direction!r}: expected 'asc' or 'desc'")
                clauses.append(f"{column} {direction}")
            query += " ORDER BY " + ", ".join(clauses)
        query = self.add_pagination(query, limit, offset)
        return query, params

    @abstractmethod
    def build_schema_query(self, table_name: "str") -> "str":
        """Build query to fetch table schema information"""
        raise NotImplementedError("Subclass must implement build_schema_query")

    def quote_identifier(self, identifier: "str") -> "str":
        """Quote database identifiers"""
        q = f"{self.identifier_quote}"
        if not q:
            if not _is_unquoted_identifier(identifier):
                raise ValueError(
                    f"Invalid unquoted identifier {identifier!r}: each dot-separated part must start "
                    "with a letter and hold only letters, digits, '_', '$' and '#'"
                )
            return identifier
        close = "]" if q == "[" else q
        return q + identifier.replace(close, close + close) + close

    def get_operator(self, match_type: "InferenceDatabaseRecordsMatchType") -> "str":
        """Get comparison operator"""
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

    def add_pagination(self, query: "str", limit: "Optional[int]", offset: "Optional[int]") -> "str":
        """Add pagination clauses"""
        if not self.supports_limit_offset:
            return query
        if limit is not None:
            query += f" LIMIT {limit}"
        if offset is not None:
            query += f" OFFSET {offset}"
        return query


class PostgreSQLQueryBuilder(DBQueryBuilder):
    def __init__(self) -> "None":
        super().__init__()
        self.use_ilike = True

    def validate_custom_query(self, query: "str") -> "bool":
        """PostgreSQL specific query validation

        Additional checks:
        - Balanced quotes
        - No function creation
        - No copy commands
        """
        if not super().validate_custom_query(query):
            return False
        if query.count('"') % 2:
            return False
        return not _pg_creates_function_or_copies(query)

    def build_schema_query(self, table_name: "str") -> "str":
        name = table_name.replace("'", "''")
        return f"""
            SELECT column_name, data_type, is_nullable
            FROM information_schema.columns
            WHERE table_name = '{name}'
            ORDER BY ordinal_position
        """


class MSSQLQueryBuilder(DBQueryBuilder):
    def __init__(self) -> "None":
        super().__init__()
        self.identifier_quote = "["

    def validate_custom_query(self, query: "str") -> "bool":
        """MSSQL specific query validation"""
        if not super().validate_custom_query(query):
            return False
        return query.count("[") == query.count("]")

    def build_schema_query(self, table_name: "str") -> "str":
        name = table_name.replace("'", "''")
        return f"""
            SELECT COLUMN_NAME AS column_name, DATA_TYPE AS data_type, IS_NULLABLE AS is_nullable
            FROM INFORMATION_SCHEMA.COLUMNS
            WHERE TABLE_NAME = N'{name}'
            ORDER BY ORDINAL_POSITION
        """

    def add_pagination(self, query: "str", limit: "Optional[int]", offset: "Optional[int]") -> "str":
        if limit is None and offset is None:
            return query
        if not _tsql_has_top_level_order_by(query):
            query += " ORDER BY (SELECT NULL)"
        query += f" OFFSET {0 if offset is None else offset} ROWS"
        if limit is not None:
            query += f" FETCH NEXT {limit} ROWS ONLY"
        return query


class OracleQueryBuilder(DBQueryBuilder):
    def __init__(self) -> "None":
        super().__init__()
        self.identifier_quote = ""
        self.supports_limit_offset = False

    def validate_custom_query(self, query: "str") -> "bool":
        """Oracle specific query validation"""
        return bool(super().validate_custom_query(query))

    def build_schema_query(self, table_name: "str") -> "str":
        """Build query to fetch table schema information for Oracle

        Parameters
        ----------
        table_name : str
            Name of the table to get schema for

        Returns
        -------
        str
            SQL query to fetch schema information
        """
        name = table_name.replace("'", "''")
        return f"""
            SELECT
                column_name,
                data_type,
                CASE
                    WHEN nullable = 'Y' THEN 'true'
                    ELSE 'false'
                END as is_nullable
            FROM all_tab_columns
            WHERE table_name = UPPER('{name}')
            ORDER BY column_id
        """

    def add_pagination(self, query: "str", limit: "Optional[int]", offset: "Optional[int]") -> "str":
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


ConcreteQueryBuilder = Union[PostgreSQLQueryBuilder, OracleQueryBuilder, MSSQLQueryBuilder, TiberoQueryBuilder]
BuilderType = Type[ConcreteQueryBuilder]


class DBQueryBuilderFactory:
    """Factory for creating database-specific query builders"""

    _builders: "Dict[DatabaseType, BuilderType]" = {
        DatabaseType.postgresql: PostgreSQLQueryBuilder,
        DatabaseType.oracle: OracleQueryBuilder,
        DatabaseType.mssql: MSSQLQueryBuilder,
        DatabaseType.tibero: TiberoQueryBuilder,
    }
    ConcreteQueryBuilder = Union[PostgreSQLQueryBuilder, OracleQueryBuilder, MSSQLQueryBuilder, TiberoQueryBuilder]

    @classmethod
    def get_builder(cls, db_type: "DatabaseType") -> "ConcreteQueryBuilder":
        builder_class = cls._builders.get(db_type)
        if not builder_class:
            raise ValueError(f"Unsupported database type: {db_type}")
        return builder_class()


__test__ = {}
