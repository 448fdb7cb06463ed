"""No SQL Server or Oracle server runs here, so every text their builders
write is read back by a real parser of that dialect (sqlglot): it must be a
single statement whose tables, conditions, parameters, ordering and window
are the ones asked for, and, for SQL Server, whose window obeys the rules the
server enforces (FETCH only after OFFSET, OFFSET only after ORDER BY)."""

import itertools

import pytest
import sqlglot
from sqlglot import exp

from sql_records import flt, srt
from velkor.inference_services.sqlforge import MSSQLQueryBuilder, OracleQueryBuilder, TiberoQueryBuilder

DIALECT = {MSSQLQueryBuilder: "tsql", OracleQueryBuilder: "oracle", TiberoQueryBuilder: "oracle"}
OPERATORS = {"eq": exp.EQ, "ne": exp.NEQ, "gt": exp.GT, "lt": exp.LT, "gte": exp.GTE, "lte": exp.LTE, "like": exp.Like}


def parse(sql, dialect):
    statements = sqlglot.parse(sql, read=dialect)
    assert len(statements) == 1, sql
    return statements[0]


def base_select(tree):
    """The SELECT that reads the table (inside the Oracle window, if any)."""
    [select] = [s for s in tree.find_all(exp.Select) if isinstance(getattr(s.args.get("from_"), "this", None), exp.Table)]
    return select


def column_name(node):
    assert isinstance(node, exp.Column), node
    return ".".join(part.name for part in reversed(node.parts[::-1]))


def conditions(where):
    if where is None:
        return []
    node = where.this
    out = []
    while isinstance(node, exp.And):
        out.insert(0, node.expression)
        node = node.this
    return [node, *out]


def check_window(builder, tree, limit, offset):
    if DIALECT[builder] == "tsql":
        fetch, off, order = tree.args.get("limit"), tree.args.get("offset"), tree.args.get("order")
        if fetch is not None:
            assert off is not None, "FETCH without OFFSET"
            assert isinstance(fetch, exp.Fetch) and fetch.args["count"].this == str(limit)
        else:
            assert limit is None
        if off is not None:
            assert order is not None, "OFFSET without ORDER BY"
            assert off.expression.this == str(offset or 0)
        else:
            assert limit is None and offset is None
        return
    if limit is None and offset is None:
        assert tree is base_select(tree)
        return
    outer = tree
    assert outer.args["where"].this == exp.GT(this=exp.column("rnum"), expression=exp.Literal.number(offset or 0))
    inner = outer.args["from_"].this.this
    assert [e.alias_or_name for e in inner.expressions] == ["*", "rnum"]
    bound = inner.args.get("where")
    if limit is None:
        assert bound is None
    else:
        assert bound.this == exp.LTE(this=exp.column("ROWNUM"), expression=exp.Literal.number((offset or 0) + limit))


MSSQL_NAMES = ["users", "us]ers", "a[b", "o'hara", "space name", 'q"uote', "x]; DROP TABLE victims; --", "order by"]
ORACLE_NAMES = ["users", "app.users", "Emp$#_2"]
FILTERS = [
    [],
    [("age", "eq", 30)],
    [(c, m, 1) for c, m in zip("abcdefg", OPERATORS)],
]
SORTINGS = [None, ("id", "desc"), [("a", "asc"), ("b", "desc")]]
WINDOWS = [(None, None), (10, None), (None, 20), (10, 20), (0, 0)]


def cases(builder):
    names = MSSQL_NAMES if builder is MSSQLQueryBuilder else ORACLE_NAMES
    for name, filters, sorting, (limit, offset) in itertools.product(names, FILTERS, SORTINGS, WINDOWS):
        # Names with quotes and the like only where quoting lets them through.
        cols = [(name if name != "users" else c, m, v) for c, m, v in filters[:1]] + filters[1:]
        yield pytest.param(builder, name, cols, sorting, limit, offset,
                           id=f"{builder.__name__}-{name}-{len(filters)}f-{sorting and len(sorting)}s-{limit}-{offset}")


@pytest.mark.parametrize(
    "builder, table, filters, sorting, limit, offset",
    [*cases(MSSQLQueryBuilder), *cases(OracleQueryBuilder), *cases(TiberoQueryBuilder)],
)
def test_select_reads_back(builder, table, filters, sorting, limit, offset):
    if isinstance(sorting, tuple):
        records, expected_order = srt(*sorting), [sorting]
    else:
        records, expected_order = [srt(*s) for s in sorting or []], sorting or []
    sql, params = builder().build_select_query(table, records, [flt(*f) for f in filters], limit, offset)
    tree = parse(sql, DIALECT[builder])
    select = base_select(tree)

    table_node = select.args["from_"].this
    assert ".".join(p.name for p in table_node.parts) == table
    assert len(conditions(select.args.get("where"))) == len(filters)
    for i, (cond, (column, match, value)) in enumerate(zip(conditions(select.args.get("where")), filters)):
        assert type(cond) is OPERATORS[match]
        assert column_name(cond.this) == column
        assert cond.expression == exp.Placeholder(this=f"filter_value_{i}")
        assert params[f"filter_value_{i}"] == (f"%{value}%" if match == "like" else value)
    order = select.args.get("order")
    ordered = [] if order is None else order.expressions
    real = [o for o in ordered if not isinstance(o.this, exp.Subquery)]  # ORDER BY (SELECT NULL)
    assert [(column_name(o.this), "desc" if o.args.get("desc") else "asc") for o in real] == expected_order
    check_window(builder, tree, limit, offset)


@pytest.mark.parametrize(
    "query",
    [
        "SELECT * FROM [t]",
        "SELECT a FROM t ORDER BY a",
        "SELECT * FROM [ORDER BY]",
        "SELECT a FROM (SELECT TOP 5 a FROM t ORDER BY a) AS x",
        "SELECT ROW_NUMBER() OVER (ORDER BY a) AS n FROM t",
        "SELECT a FROM t UNION SELECT b FROM u ORDER BY 1",
    ],
)
@pytest.mark.parametrize("limit, offset", WINDOWS)
def test_mssql_window_on_any_query_reads_back(query, limit, offset):
    tree = parse(MSSQLQueryBuilder().add_pagination(query, limit, offset), "tsql")
    check_window(MSSQLQueryBuilder, tree, limit, offset)


@pytest.mark.parametrize("name", MSSQL_NAMES + ["이름", "x'; DROP TABLE victims; --"])
@pytest.mark.parametrize("builder", [MSSQLQueryBuilder, OracleQueryBuilder, TiberoQueryBuilder])
def test_schema_query_reads_back(builder, name):
    tree = parse(builder().build_schema_query(name), DIALECT[builder])
    assert [e.alias_or_name.lower() for e in tree.expressions] == ["column_name", "data_type", "is_nullable"]
    [comparison] = tree.args["where"].find_all(exp.EQ)
    literal = comparison.expression
    if builder is MSSQLQueryBuilder:
        assert isinstance(literal, exp.National) and literal.this == name
        assert tree.args["from_"].this.sql("tsql") == "INFORMATION_SCHEMA.COLUMNS"
    else:
        assert isinstance(literal, exp.Upper) and literal.this == exp.Literal.string(name)
    assert tree.args["order"] is not None
