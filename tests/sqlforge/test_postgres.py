"""What the PostgreSQL builder writes, executed on a real server through
SQLAlchemy's text() over psycopg, which binds the named parameters: the rows
that come back are the rows the filters, the sorting and the window mean."""

from types import SimpleNamespace

import pytest
import sqlalchemy
from sqlalchemy import text

from sql_records import flt, like, srt
from velkor.inference_services.sqlforge import PostgreSQLQueryBuilder

# Quotes, spaces and mixed case in the table's and columns' names.
TABLE = 'Inference "Log" 2024'
COLUMNS = ["id", "Model Name", "score", "label", 'a"b']
ROWS = [
    (1, "alpha", 0.5, "50% off", 1),
    (2, "Alpha-2", 0.9, "5_0", 2),
    (3, "beta", 0.1, "x_y", 3),
    (4, "BETA", 0.7, "xay", 1),
    (5, "gamma", 0.3, "100%", 2),
    (6, "delta", 0.9, "a%b", 3),
    (7, "epsilon", 0.2, "plain", 1),
    (8, "zeta", 0.6, "it's", 2),
    (9, "eta", 0.4, "snake_case", 3),
    (10, "theta", 0.8, "snakeXcase", 1),
    (11, None, 0.55, "no name", 2),
    (12, "iota", None, None, None),
]


def qi(name):
    """A quoted identifier, written independently of the code under test."""
    return '"' + name.replace('"', '""') + '"'


def create_table(conn, name, rows=()):
    conn.execute(text(f"DROP TABLE IF EXISTS {qi(name)}"))
    id_, model, score, label, quoted = map(qi, COLUMNS)
    conn.execute(
        text(
            f"CREATE TABLE {qi(name)} ({id_} integer PRIMARY KEY, {model} text, "
            f"{score} double precision, {label} text, {quoted} integer)"
        )
    )
    insert = text(f"INSERT INTO {qi(name)} VALUES (:a, :b, :c, :d, :e)")
    for row in rows:
        conn.execute(insert, dict(zip("abcde", row)))


@pytest.fixture(scope="module")
def db(engine):
    with engine.connect() as conn:
        create_table(conn, TABLE, ROWS)
        conn.execute(text("DROP TABLE IF EXISTS victims"))
        conn.execute(text("CREATE TABLE victims (id integer)"))
        conn.execute(text("INSERT INTO victims VALUES (1), (2), (3)"))
        yield conn


def run(conn, built):
    sql, params = built
    return [row.id for row in conn.execute(text(sql), params)]


# --- what the filters mean, in Python

COMPARE = {
    "eq": lambda a, b: a == b,
    "ne": lambda a, b: a != b,
    "gt": lambda a, b: a > b,
    "lt": lambda a, b: a < b,
    "gte": lambda a, b: a >= b,
    "lte": lambda a, b: a <= b,
    "like": lambda a, b: like(a, f"%{b}%"),
}


def expected_ids(filters=(), sorting=(), limit=None, offset=None):
    rows = [dict(zip(COLUMNS, row)) for row in ROWS]
    for column, match, value in filters:  # NULL satisfies no condition
        rows = [r for r in rows if r[column] is not None and COMPARE[match](r[column], value)]
    for column, order in reversed(sorting):  # NULLS LAST ascending, FIRST descending
        rows.sort(key=lambda r: (r[column] is None, r[column] or 0), reverse=order == "desc")
    start = offset or 0
    rows = rows[start:] if limit is None else rows[start : start + limit]
    return [r["id"] for r in rows]


# --- filters, sorting, windows

FILTERS = [
    [],
    [("score", "eq", 0.9)],
    [("Model Name", "ne", "alpha")],
    [("score", "gt", 0.5)],
    [("score", "lt", 0.5)],
    [("score", "gte", 0.5)],
    [("score", "lte", 0.5)],
    [('a"b', "eq", 2)],
    [("Model Name", "like", "ALP")],  # ILIKE ignores case
    [("label", "like", "%")],  # a bare % matches every label
    [("label", "like", "_")],
    [("label", "like", "5_0")],
    [("label", "like", "snake_case")],  # _ matches the X of snakeXcase too
    [("label", "like", "0%")],
    [("label", "like", "it's")],
    [("score", "gte", 0.3), ("Model Name", "like", "a"), ('a"b', "ne", 3)],
]


@pytest.mark.parametrize("filters", FILTERS, ids=lambda f: " & ".join(f"{c} {m} {v!r}" for c, m, v in f) or "none")
def test_filters_select_the_matching_rows(db, filters):
    built = PostgreSQLQueryBuilder().build_select_query(TABLE, srt("id"), [flt(*f) for f in filters])
    assert run(db, built) == expected_ids(filters, [("id", "asc")])


SORTINGS = [
    [("id", "desc")],
    [("score", "desc"), ("id", "asc")],
    [('a"b', "asc"), ("Model Name", "desc"), ("id", "asc")],
    [("score", "ASC"), ("id", "DESC")],
]
WINDOWS = [(None, None), (5, None), (None, 3), (4, 2), (0, None), (100, 100), (3, 0)]


class Sort:
    """A sort record by its interface: column_name and order_type.value."""

    def __init__(self, column_name, direction):
        self.column_name = column_name
        self.order_type = SimpleNamespace(value=direction)


@pytest.mark.parametrize("sorting", SORTINGS, ids=lambda s: ",".join(f"{c} {o}" for c, o in s))
@pytest.mark.parametrize("limit, offset", WINDOWS)
def test_sorting_and_window(db, sorting, limit, offset):
    records = [Sort(c, o) for c, o in sorting]
    built = PostgreSQLQueryBuilder().build_select_query(TABLE, records, None, limit, offset)
    assert run(db, built) == expected_ids((), [(c, o.lower()) for c, o in sorting], limit, offset)


@pytest.mark.parametrize("limit, offset", WINDOWS)
def test_window_without_sorting(db, limit, offset):
    ids = run(db, PostgreSQLQueryBuilder().build_select_query(TABLE, limit=limit, offset=offset))
    assert len(ids) == len(expected_ids((), (), limit, offset))
    assert set(ids) <= {row[0] for row in ROWS}


def test_one_sort_record_alone(db):
    built = PostgreSQLQueryBuilder().build_select_query(TABLE, srt("score", "desc"), [flt("score", "lt", 0.9)], 3)
    assert run(db, built) == expected_ids([("score", "lt", 0.9)], [("score", "desc")], 3)


# --- the schema query


def test_schema_query_lists_the_columns_in_order(db):
    create_table(db, "o'hara")
    for table in (TABLE, "o'hara"):
        rows = db.execute(text(PostgreSQLQueryBuilder().build_schema_query(table))).all()
        assert [tuple(r) for r in rows] == [
            ("id", "integer", "NO"),
            ("Model Name", "text", "YES"),
            ("score", "double precision", "YES"),
            ("label", "text", "YES"),
            ('a"b', "integer", "YES"),
        ]


# --- injection attempts change nothing

ATTACK_NAMES = [
    'victims"; DROP TABLE victims; --',
    'x" WHERE 1=1; DELETE FROM victims; --',
    "x'; DROP TABLE victims; --",
    'x"" OR ""1',
]


def database_state(conn):
    tables = conn.execute(text("SELECT tablename FROM pg_tables WHERE schemaname = 'public'")).scalars()
    return sorted(tables), conn.execute(text("SELECT id FROM victims ORDER BY id")).scalars().all()


@pytest.mark.parametrize("name", ATTACK_NAMES)
def test_attack_through_table_name_reads_that_table(db, name):
    before = database_state(db)
    create_table(db, name, [ROWS[0]])
    try:
        builder = PostgreSQLQueryBuilder()
        assert run(db, builder.build_select_query(name)) == [1]
        assert len(db.execute(text(builder.build_schema_query(name))).all()) == len(COLUMNS)
        db.execute(text(f"DROP TABLE {qi(name)}"))
        assert db.execute(text(builder.build_schema_query(name))).all() == []
        with pytest.raises(sqlalchemy.exc.ProgrammingError, match="does not exist"):
            run(db, builder.build_select_query(name))
    finally:
        db.execute(text(f"DROP TABLE IF EXISTS {qi(name)}"))
    assert database_state(db) == before


@pytest.mark.parametrize("name", ATTACK_NAMES + ['id" = 0 OR "id'])
@pytest.mark.parametrize("where", ["filter", "like", "sort"])
def test_attack_through_column_name_finds_no_such_column(db, name, where):
    before = database_state(db)
    filters = [flt(name, "eq", 1)] if where == "filter" else [flt(name, "like", "a")] if where == "like" else None
    sorting = srt(name) if where == "sort" else None
    with pytest.raises(sqlalchemy.exc.ProgrammingError, match="does not exist"):
        run(db, PostgreSQLQueryBuilder().build_select_query(TABLE, sorting, filters))
    assert database_state(db) == before


@pytest.mark.parametrize("match", ["eq", "ne", "like"])
def test_attack_through_values_is_only_compared(db, match):
    before = database_state(db)
    value = "'; DROP TABLE victims; --"
    db.execute(text(f"UPDATE {qi(TABLE)} SET label = :v WHERE id = 7"), {"v": value})
    try:
        ids = run(db, PostgreSQLQueryBuilder().build_select_query(TABLE, srt("id"), [flt("label", match, value)]))
        assert ids == ([1, 2, 3, 4, 5, 6, 8, 9, 10, 11] if match == "ne" else [7])
    finally:
        db.execute(text(f"UPDATE {qi(TABLE)} SET label = 'plain' WHERE id = 7"))
    assert database_state(db) == before


# --- custom queries: what the check lets through is plain reading


@pytest.mark.parametrize(
    "query",
    [
        "SELECT 'COPY victims TO STDOUT' AS copy",
        "SELECT $$CREATE FUNCTION f() RETURNS int$$",
        "SELECT $tag$; COPY victims TO STDOUT$tag$",
        "SELECT E'\\'; COPY victims TO STDOUT; --'",
        "SELECT 1 AS \"copy\" -- ; COPY victims TO STDOUT",
        "SELECT 1 /* ; CREATE /* nested */ FUNCTION */",
        "select copy from (select 1 as copy) t",
    ],
)
def test_accepted_custom_queries_only_read(db, query):
    assert PostgreSQLQueryBuilder().validate_custom_query(query) is True
    before = database_state(db)
    assert len(db.execute(text(query.replace(":", "\\:"))).all()) == 1
    assert database_state(db) == before
