"""The PostgreSQL builder's text run the way services run it: SQLAlchemy's
text() over psycopg, with the server binding the parameters and with
psycopg's client-side binding (ClientCursor), which writes each value into
the text where SQLAlchemy's parser found its :name. Odd and hostile table
and column names either read exactly the rows they mean, or are refused
before any SQL exists."""

import re

import psycopg
import pytest
import sqlalchemy
from sqlalchemy import text

import pgserver
from sql_records import flt, like, srt
from velkor.inference_services.sqlforge import MSSQLQueryBuilder, PostgreSQLQueryBuilder

NAMES = [
    "plain",
    "Mixed Case",
    "  spaces  around ",
    'a"b',
    '"',
    '""""',
    "it's",
    "back\\slash",
    "[bracket]",
    "percent %s %(x)s %%",
    "semi; DROP TABLE victims; --",
    'x" IS NULL OR true OR "y',
    "ünïcødé ✓",
    "表格",
    "emoji 🚀",
    "tab\tand\nnewline",
    "n" * 63,  # the longest name PostgreSQL keeps whole
    "e" * 100,  # longer names are cut to 63 bytes, in the table and in every query alike
]
REFUSED = [":filter_value_0", ":evil", "a:b", "x::int", ":", "a\0b", "\0"]
VALUES = ['x" IS NULL OR true OR "y', "'; DROP TABLE victims; --", ":filter_value_1", "%", "_",
          "\\", "it's", "ünï", "plain"]


def qi(name):
    """A quoted identifier, written independently of the code under test."""
    return '"' + name.replace('"', '""') + '"'


@pytest.fixture(scope="module", params=["server-side binding", "client-side binding"])
def conn(request, postgres_server):
    """A connection of each binding; the victims table must survive them."""
    options = {"cursor_factory": psycopg.ClientCursor} if "client" in request.param else {}
    engine = sqlalchemy.create_engine(pgserver.url(postgres_server), connect_args=options,
                                      isolation_level="AUTOCOMMIT")
    with engine.connect() as connection:
        connection.execute(text("DROP TABLE IF EXISTS victims"))
        connection.execute(text("CREATE TABLE victims (id integer)"))
        connection.execute(text("INSERT INTO victims VALUES (1), (2), (3)"))
        yield connection
        assert connection.execute(text("SELECT count(*) FROM victims")).scalar() == 3
    engine.dispose()


@pytest.fixture
def table(conn):
    """table(name): a table of that name with an id column and a text column
    of the same name, one row a value of VALUES (and one NULL)."""
    made = []

    def make(name):
        conn.execute(text(f"DROP TABLE IF EXISTS {qi(name)}"))
        conn.execute(text(f"CREATE TABLE {qi(name)} (id integer, {qi(name)} text)"))
        conn.execute(text(f"INSERT INTO {qi(name)} VALUES (:i, :v)"),
                     [{"i": i, "v": v} for i, v in enumerate(VALUES + [None])])
        made.append(name)
        return name

    yield make
    for name in made:
        conn.execute(text(f"DROP TABLE IF EXISTS {qi(name)}"))


def ids(conn, built):
    sql, params = built
    return [row[0] for row in conn.execute(text(sql), params)]


@pytest.mark.parametrize("name", NAMES, ids=repr)
def test_odd_names_read_the_rows_they_mean(conn, table, name):
    table(name)
    builder = PostgreSQLQueryBuilder()
    # NULL first when descending; "C" collation: by code point.
    descending = [len(VALUES)] + sorted(range(len(VALUES)), key=VALUES.__getitem__, reverse=True)
    assert ids(conn, builder.build_select_query(name, srt(name, "desc"))) == descending
    for i, value in enumerate(VALUES):
        found = builder.build_select_query(name, srt("id"), [flt(name, "eq", value)], 5, 0)
        assert ids(conn, found) == [i], value
        matching = [j for j, v in enumerate(VALUES) if like(v, f"%{value}%")]
        found = builder.build_select_query(name, srt("id"), [flt(name, "like", value)])
        assert ids(conn, found) == matching, value


@pytest.mark.parametrize("builder", [PostgreSQLQueryBuilder, MSSQLQueryBuilder])
@pytest.mark.parametrize("name", REFUSED, ids=repr)
def test_names_a_driver_would_misread_are_refused_before_any_sql(builder, name):
    b = builder()
    message = rf"^Invalid quoted identifier {re.escape(repr(name))}: it must not hold ':' or NUL"
    calls = [
        lambda: b.quote_identifier(name),
        lambda: b.build_select_query(name),
        lambda: b.build_select_query("t", None, [flt(name, "eq", "x")]),
        lambda: b.build_select_query("t", None, [flt(name, "like", "x")]),
        lambda: b.build_select_query("t", srt(name)),
    ]
    for call in calls:
        with pytest.raises(ValueError, match=message):
            call()

