"""Calls of velkor.inference_services.sqlforge: every dialect's methods,
the base class's, and the factory, on host records."""

from functools import partial
from types import SimpleNamespace

from scenarios import Init, case, generator_fault

SQLFORGE = "velkor.inference_services.sqlforge"
DIALECTS = ("PostgreSQLQueryBuilder", "MSSQLQueryBuilder", "OracleQueryBuilder",
            "TiberoQueryBuilder")
# Per dialect: a query the check accepts and one it refuses (Oracle accepts all).
CUSTOM_QUERIES = {
    "PostgreSQLQueryBuilder": ("SELECT 'COPY t; CREATE FUNCTION' FROM t -- x",
                               "SELECT 1; /* x */ copy t TO STDOUT"),
    "MSSQLQueryBuilder": ("SELECT [a], [b] FROM t", "SELECT [[a] FROM t"),
    "OracleQueryBuilder": ("SELECT 1 FROM dual", "["),
    "TiberoQueryBuilder": ("SELECT 1 FROM dual", "["),
}
# Where each method the dialects share is defined (TiberoQueryBuilder
# inherits Oracle's).
OWN = {
    ("PostgreSQLQueryBuilder", "add_pagination"): "DBQueryBuilder",
    ("TiberoQueryBuilder", "__init__"): "OracleQueryBuilder",
    ("TiberoQueryBuilder", "validate_custom_query"): "OracleQueryBuilder",
    ("TiberoQueryBuilder", "build_schema_query"): "OracleQueryBuilder",
    ("TiberoQueryBuilder", "add_pagination"): "OracleQueryBuilder",
}


def owner(dialect, method):
    return f"{OWN.get((dialect, method), dialect)}.{method}"


def setup(workdir):
    from velkor.common.schemas import DatabaseType
    from velkor.inference_services import sqlforge
    from velkor.inference_services.schemas import (
        InferenceDatabaseRecordsFilter,
        InferenceDatabaseRecordsMatchType,
        InferenceDatabaseRecordsSorting,
    )

    class Plain(sqlforge.DBQueryBuilder):
        """The base class's __init__, with the one abstract method filled in."""

        def build_schema_query(self, table_name):
            return table_name

    def flt(column, match, value):
        return InferenceDatabaseRecordsFilter(column_name=column, match_type=match,
                                              match_value=value)

    def srt(column, order):
        return InferenceDatabaseRecordsSorting(column_name=column, order_type=order)

    return SimpleNamespace(
        q=sqlforge, Plain=Plain, DatabaseType=DatabaseType,
        # Lists made here: iterating an enumeration inside the call makes a
        # generator (see scenarios.GENERATOR_FAULT).
        match_types=list(InferenceDatabaseRecordsMatchType), database_types=list(DatabaseType),
        builders={name: getattr(sqlforge, name)() for name in DIALECTS},
        sorting=[srt("created", "desc"), srt("id", "asc")],
        filters=[flt("name", "like", "an"), flt("age", "gte", 18), flt("team", "eq", None),
                 flt("score", "ne", 2.5)],
        get_builder=vars(sqlforge.DBQueryBuilderFactory)["get_builder"].__func__,
    )


def _dialect_cases(d):
    queries = CUSTOM_QUERIES[d]
    return [
        case(f"sqlforge: {d}()", [owner(d, "__init__")],
             lambda ctx: getattr(ctx.q, d)),
        case(f"sqlforge: {d}.validate_custom_query", [owner(d, "validate_custom_query")],
             lambda ctx: lambda: [ctx.builders[d].validate_custom_query(q) for q in queries]),
        case(f"sqlforge: {d}.build_select_query", ["DBQueryBuilder.build_select_query",
                                                   owner(d, "add_pagination"),
                                                   "DBQueryBuilder.quote_identifier",
                                                   "DBQueryBuilder.get_operator"],
             lambda ctx: partial(ctx.builders[d].build_select_query, "app.people",
                                 ctx.sorting, ctx.filters, 10, 20)),
        case(f"sqlforge: {d}.build_select_query, one sorting record",
             ["DBQueryBuilder.build_select_query"],
             lambda ctx: partial(ctx.builders[d].build_select_query, "people",
                                 sorting=ctx.sorting[0], limit=5)),
        case(f"sqlforge: {d}.build_schema_query", [owner(d, "build_schema_query")],
             lambda ctx: partial(ctx.builders[d].build_schema_query, "people")),
        case(f"sqlforge: {d}.add_pagination", [owner(d, "add_pagination")],
             lambda ctx: lambda: [ctx.builders[d].add_pagination("SELECT * FROM t", *limits)
                                  for limits in [(10, 20), (None, 5), (7, None), (None, None)]]),
    ]


SCENARIOS = [c for d in DIALECTS for c in _dialect_cases(d)] + [
    case("sqlforge: DBQueryBuilder.__init__", ["DBQueryBuilder.__init__"],
         lambda ctx: ctx.Plain),
    case("sqlforge: DBQueryBuilder.validate_custom_query", ["DBQueryBuilder.validate_custom_query"],
         lambda ctx: lambda: [ctx.Plain().validate_custom_query(q)
                              for q in ('SELECT "a" FROM t', 'SELECT "a FROM t')]),
    case("sqlforge: DBQueryBuilder.build_schema_query (abstract)",
         ["DBQueryBuilder.build_schema_query"],
         lambda ctx: partial(ctx.q.DBQueryBuilder.build_schema_query,
                             ctx.builders["PostgreSQLQueryBuilder"], "t")),
    case("sqlforge: build_select_query refusing a filter that is not a list",
         ["DBQueryBuilder.build_select_query"],
         lambda ctx: partial(ctx.builders["MSSQLQueryBuilder"].build_select_query, "t",
                             filters=tuple(ctx.filters))),
    case("sqlforge: quote_identifier with quotes to double",
         ["DBQueryBuilder.quote_identifier"],
         lambda ctx: lambda: (ctx.builders["PostgreSQLQueryBuilder"].quote_identifier('we"ird'),
                              ctx.builders["MSSQLQueryBuilder"].quote_identifier("x]y"))),
    case("sqlforge: quote_identifier refusing an unquoted name",
         ["DBQueryBuilder.quote_identifier"],
         lambda ctx: partial(ctx.builders["OracleQueryBuilder"].quote_identifier, "a b")),
    case("sqlforge: get_operator of every match type", ["DBQueryBuilder.get_operator"],
         lambda ctx: lambda: [ctx.builders["PostgreSQLQueryBuilder"].get_operator(m)
                              for m in ctx.match_types]),
    case("sqlforge: get_operator of an unknown match type", ["DBQueryBuilder.get_operator"],
         lambda ctx: partial(ctx.builders["OracleQueryBuilder"].get_operator, "nope")),
    case("sqlforge: get_builder (function) of every database type",
         ["DBQueryBuilderFactory.get_builder"],
         lambda ctx: lambda: [type(ctx.get_builder(ctx.q.DBQueryBuilderFactory, t))
                              for t in ctx.database_types[:4]]),
    case("sqlforge: get_builder (bound)", ["DBQueryBuilderFactory.get_builder (bound)"],
         lambda ctx: partial(ctx.q.DBQueryBuilderFactory.get_builder, ctx.DatabaseType.tibero)),
    case("sqlforge: get_builder refusing a database type without a dialect",
         ["DBQueryBuilderFactory.get_builder (bound)"],
         lambda ctx: partial(ctx.q.DBQueryBuilderFactory.get_builder, ctx.DatabaseType.mysql)),
]


def _works(module):
    from velkor.common.schemas import DatabaseType

    builder = module.DBQueryBuilderFactory.get_builder(DatabaseType.postgresql)
    assert builder.build_select_query("t", limit=2) == ('SELECT * FROM "t" LIMIT 2', {})
    assert module.MSSQLQueryBuilder().quote_identifier("a]") == "[a]]]"


INIT = {
    SQLFORGE: Init(("abc", "typing", "velkor.inference_services.schemas",
                    "velkor.common.schemas"), _works, exempt=generator_fault()),
}
