"""The four dialect builders: attributes, catalogue queries, page windows and
custom-query rules."""

import pytest

from sql_records import flt, srt
from velkor.inference_services.sqlforge import (
    DBQueryBuilder,
    MSSQLQueryBuilder,
    OracleQueryBuilder,
    PostgreSQLQueryBuilder,
    TiberoQueryBuilder,
)


@pytest.mark.parametrize(
    "cls, attributes",
    [
        (PostgreSQLQueryBuilder, {"identifier_quote": '"', "supports_limit_offset": True, "use_ilike": True}),
        (MSSQLQueryBuilder, {"identifier_quote": "[", "supports_limit_offset": True, "use_ilike": False}),
        (OracleQueryBuilder, {"identifier_quote": "", "supports_limit_offset": False, "use_ilike": False}),
        (TiberoQueryBuilder, {"identifier_quote": "", "supports_limit_offset": False, "use_ilike": False}),
    ],
)  # fmt: skip
def test_attributes(cls, attributes):
    b = cls()
    assert vars(b) == attributes and list(vars(b)) == list(attributes)
    assert isinstance(b, DBQueryBuilder)


def test_init_goes_through_the_instance_mro():
    """super().__init__() in a dialect reaches the next class of the instance's
    MRO, so a mixin placed between them runs."""
    calls = []

    class Mixin(DBQueryBuilder):
        def __init__(self):
            calls.append("mixin")
            super().__init__()
            self.extra = 1

    class Custom(OracleQueryBuilder, Mixin):
        pass

    b = Custom()
    assert calls == ["mixin"] and b.extra == 1 and b.identifier_quote == ""
    assert isinstance(TiberoQueryBuilder(), OracleQueryBuilder)


def test_dialect_methods_use_overrides_and_attributes():
    class Loud(MSSQLQueryBuilder):
        def quote_identifier(self, identifier):
            return 42  # formatted when it is not a str

        def get_operator(self, match_type):
            return "=="

        def add_pagination(self, query, limit, offset):
            return (query, limit, offset)

    q, params = Loud().build_select_query("t", srt("s"), [flt("c", "gt", 1), flt("d", "like", "x")], 2.5, True)
    assert q == ("SELECT * FROM 42 WHERE 42 == :filter_value_0 AND 42 LIKE :filter_value_1 ORDER BY 42 asc", 2, 1)
    assert params == {"filter_value_0": 1, "filter_value_1": "%x%"}


PG_SCHEMA = (
    "\n            SELECT column_name, data_type, is_nullable\n"
    "            FROM information_schema.columns\n"
    "            WHERE table_name = '{}'\n"
    "            ORDER BY ordinal_position\n        "
)
ORACLE_SCHEMA = (
    "\n            SELECT\n                column_name,\n                data_type,\n"
    "                CASE\n                    WHEN nullable = 'Y' THEN 'true'\n"
    "                    ELSE 'false'\n                END as is_nullable\n"
    "            FROM all_tab_columns\n"
    "            WHERE table_name = UPPER('{}')\n"
    "            ORDER BY column_id\n        "
)
MSSQL_SCHEMA = (
    "\n            SELECT COLUMN_NAME AS column_name, DATA_TYPE AS data_type, IS_NULLABLE AS is_nullable\n"
    "            FROM INFORMATION_SCHEMA.COLUMNS\n"
    "            WHERE TABLE_NAME = N'{}'\n"
    "            ORDER BY ORDINAL_POSITION\n        "
)


@pytest.mark.parametrize("name, literal", [("users", "users"), ("o'hara", "o''hara"), ("'';--", "'''';--"), ("", ""), ("이름", "이름")])
@pytest.mark.parametrize(
    "cls, template",
    [(PostgreSQLQueryBuilder, PG_SCHEMA), (MSSQLQueryBuilder, MSSQL_SCHEMA),
     (OracleQueryBuilder, ORACLE_SCHEMA), (TiberoQueryBuilder, ORACLE_SCHEMA)],
)  # fmt: skip
def test_schema_query(cls, template, name, literal):
    assert cls().build_schema_query(name) == template.format(literal)


@pytest.mark.parametrize(
    "query, limit, offset, expected",
    [
        ("Q ORDER BY [a] asc", 10, 20, "Q ORDER BY [a] asc OFFSET 20 ROWS FETCH NEXT 10 ROWS ONLY"),
        ("Q ORDER BY [a] asc", None, 20, "Q ORDER BY [a] asc OFFSET 20 ROWS"),
        ("Q ORDER BY [a] asc", 10, None, "Q ORDER BY [a] asc OFFSET 0 ROWS FETCH NEXT 10 ROWS ONLY"),
        ("Q ORDER BY [a] asc", None, None, "Q ORDER BY [a] asc"),
        ("Q", None, None, "Q"),
        ("Q", 10, 20, "Q ORDER BY (SELECT NULL) OFFSET 20 ROWS FETCH NEXT 10 ROWS ONLY"),
        ("Q", 10, None, "Q ORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH NEXT 10 ROWS ONLY"),
        ("Q", None, 0, "Q ORDER BY (SELECT NULL) OFFSET 0 ROWS"),
        # Only an ORDER BY of the statement itself counts.
        ("SELECT * FROM [ORDER BY]", 1, 2, "SELECT * FROM [ORDER BY] ORDER BY (SELECT NULL) OFFSET 2 ROWS FETCH NEXT 1 ROWS ONLY"),
        ('SELECT "ORDER BY" FROM t', None, 2, 'SELECT "ORDER BY" FROM t ORDER BY (SELECT NULL) OFFSET 2 ROWS'),
        ("SELECT 'ORDER BY' FROM t", None, 2, "SELECT 'ORDER BY' FROM t ORDER BY (SELECT NULL) OFFSET 2 ROWS"),
        ("SELECT a /* ORDER BY */ FROM t", None, 2, "SELECT a /* ORDER BY */ FROM t ORDER BY (SELECT NULL) OFFSET 2 ROWS"),
        ("SELECT a FROM (SELECT TOP 5 a FROM t ORDER BY a) x", None, 2, "SELECT a FROM (SELECT TOP 5 a FROM t ORDER BY a) x ORDER BY (SELECT NULL) OFFSET 2 ROWS"),
        ("SELECT ROW_NUMBER() OVER (ORDER BY a) FROM t", None, 2, "SELECT ROW_NUMBER() OVER (ORDER BY a) FROM t ORDER BY (SELECT NULL) OFFSET 2 ROWS"),
        ("SELECT [x]]ORDER BY] FROM t", None, 2, "SELECT [x]]ORDER BY] FROM t ORDER BY (SELECT NULL) OFFSET 2 ROWS"),
        ("SELECT @order by_ FROM t", None, 2, "SELECT @order by_ FROM t ORDER BY (SELECT NULL) OFFSET 2 ROWS"),
        ("SELECT 1 ORDER BY 1; SELECT a FROM t", None, 2, "SELECT 1 ORDER BY 1; SELECT a FROM t ORDER BY (SELECT NULL) OFFSET 2 ROWS"),
        ("select a from t order  /* c */ by a", None, 2, "select a from t order  /* c */ by a OFFSET 2 ROWS"),
        ("SELECT a FROM t UNION SELECT b FROM u ORDER BY 1", 3, None, "SELECT a FROM t UNION SELECT b FROM u ORDER BY 1 OFFSET 0 ROWS FETCH NEXT 3 ROWS ONLY"),
        ("SELECT (a) FROM t ORDER BY (a)", 3, 1, "SELECT (a) FROM t ORDER BY (a) OFFSET 1 ROWS FETCH NEXT 3 ROWS ONLY"),
    ],
)  # fmt: skip
def test_mssql_window(query, limit, offset, expected):
    assert MSSQLQueryBuilder().add_pagination(query, limit, offset) == expected


def test_mssql_window_ignores_supports_limit_offset():
    b = MSSQLQueryBuilder()
    b.supports_limit_offset = False
    assert b.add_pagination("Q", 1, None).endswith("FETCH NEXT 1 ROWS ONLY")


def test_mssql_select():
    b = MSSQLQueryBuilder()
    assert b.build_select_query("users", filters=[flt("age", "eq", 30)]) == (
        "SELECT * FROM [users] WHERE [age] = :filter_value_0",
        {"filter_value_0": 30},
    )
    assert b.build_select_query("users", filters=[flt("name", "like", "x")])[0].endswith("[name] LIKE :filter_value_0")
    assert b.build_select_query("us]ers", srt("o[r]der"), limit=5) == (
        "SELECT * FROM [us]]ers] ORDER BY [o[r]]der] asc OFFSET 0 ROWS FETCH NEXT 5 ROWS ONLY",
        {},
    )
    assert b.build_select_query("order by", limit=5)[0] == (
        "SELECT * FROM [order by] ORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH NEXT 5 ROWS ONLY"
    )


class Unpaged(MSSQLQueryBuilder):
    """The same text with no window: what add_pagination is given."""

    def add_pagination(self, query, limit, offset):
        return query


def quoted_with_parens(self, identifier):
    return f"({identifier}"


def operator_with_comment(self, match_type):
    return "= -- "


@pytest.mark.parametrize(
    "settings",
    [
        {},
        {"identifier_quote": '"'},
        {"identifier_quote": "'"},
        {"identifier_quote": "("},  # a quote the scan reads as a parenthesis
        {"identifier_quote": "-"},
        {"identifier_quote": "``"},
        {"identifier_quote": ""},
        {"quote_identifier": quoted_with_parens},
        {"get_operator": operator_with_comment},
    ],
    ids=lambda settings: ",".join(f"{k}={getattr(v, '__name__', v)!r}" for k, v in settings.items()),
)
@pytest.mark.parametrize("sorting", [None, [], srt("order"), [srt("a"), srt("by", "desc")]],
                         ids=["none", "empty", "one", "two"])
def test_mssql_select_window_is_that_of_its_text(settings, sorting):
    # build_select_query knows whether the text it wrote has an ORDER BY
    # when every piece is its own; the window must be the one a scan of the
    # text gives, whatever the builder's settings and overrides.
    filters = [flt("order", "eq", 1), flt("by", "like", "x")]
    methods = {k: v for k, v in settings.items() if callable(v)}
    built, unpaged = type("B", (MSSQLQueryBuilder,), methods)(), type("U", (Unpaged,), methods)()
    for b in (built, unpaged):
        for name, value in settings.items():
            if not callable(value):
                setattr(b, name, value)
    for limit, offset in [(5, 10), (None, 3), (None, None)]:
        text, _ = unpaged.build_select_query("t", sorting, filters, limit, offset)
        assert built.build_select_query("t", sorting, filters, limit, offset)[0] == (
            MSSQLQueryBuilder.add_pagination(built, text, limit, offset))


def oracle_window(query, bound, offset):
    upper = f" WHERE ROWNUM <= {bound}" if bound is not None else ""
    return (
        "\n                SELECT * FROM (\n                    SELECT a.*, ROWNUM rnum FROM (\n"
        f"                        {query}\n                    ) a{upper}\n"
        f"                ) WHERE rnum > {offset}\n            "
    )


@pytest.mark.parametrize(
    "limit, offset, expected",
    [
        (10, 20, oracle_window("SELECT * FROM t", 30, 20)),
        (10, 0, oracle_window("SELECT * FROM t", 10, 0)),
        (10, None, oracle_window("SELECT * FROM t", 10, 0)),  # no offset: from the first row
        (None, 20, oracle_window("SELECT * FROM t", None, 20)),  # no limit: to the last row
        (0, 5, oracle_window("SELECT * FROM t", 5, 5)),
        (10**20, 10**20, oracle_window("SELECT * FROM t", 2 * 10**20, 10**20)),
        (None, None, "SELECT * FROM t"),
    ],
)
@pytest.mark.parametrize("cls", [OracleQueryBuilder, TiberoQueryBuilder])
def test_oracle_window(cls, limit, offset, expected):
    assert cls().add_pagination("SELECT * FROM t", limit, offset) == expected


def test_oracle_select():
    b = OracleQueryBuilder()
    assert b.build_select_query("users", filters=[flt("name", "like", "x")]) == (
        "SELECT * FROM users WHERE name LIKE :filter_value_0",
        {"filter_value_0": "%x%"},
    )
    q, _ = b.build_select_query("app.users", srt("id", "desc"), limit=5, offset=5)
    assert q == oracle_window("SELECT * FROM app.users ORDER BY id desc", 10, 5)


@pytest.mark.parametrize(
    "query, valid",
    [
        ("SELECT [a], [b] FROM t", True),
        ("SELECT [a] FROM t", False),  # one "[": the base rule fails
        ("SELECT [[a] FROM t", False),  # two "[", one "]"
        ("SELECT a FROM t", True),
        ("SELECT a] FROM t", False),
        ('SELECT "a FROM t', True),  # only brackets count here
    ],
)
def test_mssql_custom_query(query, valid):
    assert MSSQLQueryBuilder().validate_custom_query(query) is valid


@pytest.mark.parametrize("query", ["SELECT 1", 'SELECT "a FROM t', "[", "COPY t TO '/tmp/x'", ""])
@pytest.mark.parametrize("cls", [OracleQueryBuilder, TiberoQueryBuilder])
def test_oracle_custom_query_accepts_any_text(cls, query):
    assert cls().validate_custom_query(query) is True


@pytest.mark.parametrize(
    "query, valid",
    [
        ('SELECT "a FROM t', False),
        ("SELECT 1", True),
        ('SELECT "a" FROM t', True),
        # Function creation, in any letter case and spacing.
        ("CREATE FUNCTION f() RETURNS int AS 'SELECT 1' LANGUAGE sql", False),
        ("create or replace function f() returns int as $$select 1$$ language sql", False),
        ("SELECT 1; CrEaTe\n\tOR/* x */REPLACE -- y\n FUNCTION f()", False),
        ("CREATE FUNCTION", False),
        ('CREATE "FUNCTION"', True),  # a quoted name is not the keyword
        ("CREATE TABLE function (a int)", True),
        ("CREATE OR REPLACE VIEW v AS SELECT 1 AS function", True),
        ("CREATE OR function", True),
        # COPY as a statement.
        ("COPY t TO STDOUT", False),
        ("copy t from program 'id'", False),
        ("  /* lead */ -- and more\n Copy t TO STDOUT", False),
        ("SELECT 1; COPY t TO STDOUT", False),
        ("SELECT 1;copy(SELECT 1) TO STDOUT", False),
        ("SELECT copy FROM t", True),  # a column named copy
        ('SELECT 1; "COPY" t', True),
        ("SELECT 1 AS copy; SELECT 2", True),
        # Keywords inside literals, quoted names and comments do not count.
        ("SELECT 'COPY t TO STDOUT; CREATE FUNCTION'", True),
        ("SELECT 'it''s'; SELECT 'x'", True),
        ("SELECT $$; COPY t TO STDOUT$$", True),
        ("SELECT $body$ $$ ; COPY t $$ $body$", True),
        ("SELECT $a$ x $b$; COPY t $a$", True),
        ("SELECT E'\\'; COPY t TO STDOUT; --'", True),
        ("SELECT e'\\\\'; COPY t TO STDOUT", False),  # the backslash is escaped, the quote closes
        ("SELECT '\\'; COPY t TO STDOUT", False),  # no escapes in a plain literal
        ("SELECT note'x'; COPY t", False),
        ("-- COPY t\nSELECT 1", True),
        ("/* /* nested */ ; COPY t */ SELECT 1", True),
        ("/* /* nested */ */ COPY t", False),
        ("SELECT 1 -- ; CREATE FUNCTION f()", True),
        ("SELECT $1; COPY t", False),  # $1 is a parameter, not a quote
        ("SELECT a$b$c; COPY t", False),  # $ inside a name is part of it
        ("SELECT 1.5e3; COPY t", False),
        ('SELECT "x""; COPY t"', True),
        ("SELECT U&'\\0043OPY'", True),
        ("SELECT 1 /* unterminated ; COPY t", True),
    ],
)
def test_postgresql_custom_query(query, valid):
    assert PostgreSQLQueryBuilder().validate_custom_query(query) is valid


def test_postgresql_custom_query_applies_the_base_rule_first():
    b = PostgreSQLQueryBuilder()
    b.identifier_quote = "'"
    assert b.validate_custom_query("SELECT 'a") is False  # odd count of the instance's quote
    assert b.validate_custom_query("SELECT ''") is True


def test_tibero_is_oracle():
    t, o = TiberoQueryBuilder(), OracleQueryBuilder()
    for name in ["users", "o'hara", ""]:
        assert t.build_schema_query(name) == o.build_schema_query(name)
    assert t.build_select_query("t", srt("a"), [flt("b", "like", 1)], 1, 1) == o.build_select_query(
        "t", srt("a"), [flt("b", "like", 1)], 1, 1
    )
    # (copyreg caches __slotnames__ on a class once an instance is pickled.)
    assert vars(TiberoQueryBuilder).keys() <= {"__module__", "__doc__", "__abstractmethods__", "_abc_impl", "__qualname__", "__slotnames__"}
