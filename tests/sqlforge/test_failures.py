"""Failures raised while building: the exception of the failing step, a
traceback entry for the native method, and no reference or object left behind
(the leak helper also runs every public method on its ordinary path)."""

import sys
import traceback

import pytest

from sql_records import flt, srt
from leakcheck import assert_no_leak
from velkor.common.schemas import DatabaseType
from velkor.inference_services import sqlforge
from velkor.inference_services.sqlforge import (
    DBQueryBuilder,
    DBQueryBuilderFactory,
    MSSQLQueryBuilder,
    OracleQueryBuilder,
    PostgreSQLQueryBuilder,
    TiberoQueryBuilder,
)

SOURCE = "src/velkor/inference_services/sqlforge.cpp"


class Boom(Exception):
    pass


def boom(*args):
    raise Boom


class Record:
    """A filter or sort record by its interface; an attribute given as a
    callable is called at each read (so it can raise, or change)."""

    def __init__(self, **attrs):
        self.attrs = attrs

    def __getattr__(self, name):
        try:
            value = self.attrs[name]
        except KeyError:
            raise AttributeError(name) from None
        return value() if callable(value) else value


def record(column="c", match="eq", value=1, order="asc"):
    return Record(column_name=column, match_type=match, match_value=value, order_type=Record(value=order))


def unvalidated_sorting(**fields):
    """A sorting record built without validation (pydantic 2's model_construct,
    pydantic 1's construct: the refcount run has pydantic 1)."""
    cls = type(srt("c"))
    construct = getattr(cls, "model_construct", None) or cls.construct
    return construct(**fields)


class Raises:
    """Raises Boom from one special method."""

    def __init__(self, method):
        self.method = method

    def __eq__(self, other):
        if self.method == "eq":
            raise Boom
        return NotImplemented

    def __hash__(self):
        return 0

    def __bool__(self):
        if self.method == "bool":
            raise Boom
        return True

    def __format__(self, spec):
        if self.method == "format":
            raise Boom
        return "x"


def builder_with(cls=PostgreSQLQueryBuilder, **attrs):
    b = cls()
    for name, value in attrs.items():
        if value is DELETED:
            delattr(b, name)
        else:
            setattr(b, name, value)
    return b


DELETED = object()


def overriding(cls, **methods):
    return type("Overriding", (cls,), methods)()


def patched(name, value, call):
    """call() while the module global `name` is `value` (or missing: DELETED)."""
    namespace = vars(sqlforge)
    saved = dict(namespace)  # restored whole, so the globals keep their order
    if value is DELETED:
        del namespace[name]
    else:
        namespace[name] = value
    try:
        call()
    finally:
        namespace.clear()
        namespace.update(saved)


def with_parent(cls, **methods):
    """An instance of a subclass of `cls` with a class holding `methods`
    between `cls` and DBQueryBuilder, where super() in `cls` lands."""
    parent = type("Parent", (DBQueryBuilder,), methods)
    return type("Child", (cls, parent), {})()


def refusing(cls, name, nth=1):
    """A subclass of `cls` whose instances refuse the nth assignment of `name`."""
    counts = {}

    def __setattr__(self, attr, value):
        counts[attr] = counts.get(attr, 0) + 1
        if attr == name and counts[attr] == nth:
            raise Boom
        object.__setattr__(self, attr, value)

    return type("Refusing", (cls,), {"__setattr__": __setattr__})


B = PostgreSQLQueryBuilder
ERRORS = [
    # build_select_query, step by step
    ("quote table", lambda: overriding(B, quote_identifier=boom).build_select_query("t"), Boom),
    ("format table", lambda: overriding(B, quote_identifier=lambda s, i: Raises("format")).build_select_query("t"), Boom),
    ("no match_value", lambda: B().build_select_query("t", filters=[Record(column_name="c", match_type="eq")]), AttributeError),
    ("no match_type", lambda: B().build_select_query("t", filters=[Record(column_name="c", match_value=1)]), AttributeError),
    ("no column_name", lambda: B().build_select_query("t", filters=[Record(match_type="eq", match_value=1)]), AttributeError),
    ("no column_name like", lambda: B().build_select_query("t", filters=[Record(match_type="like", match_value=1)]), AttributeError),
    ("match_value again", lambda: B().build_select_query("t", filters=[Record(column_name="c", match_type="like", match_value=iter([1]).__next__)]), StopIteration),
    ("match_type again", lambda: B().build_select_query("t", filters=[Record(column_name="c", match_value=1, match_type=iter(["eq"]).__next__)]), StopIteration),
    ("match_type ==", lambda: B().build_select_query("t", filters=[record(match=Raises("eq"))]), Boom),
    ("truth of ==", lambda: B().build_select_query("t", filters=[record(match=type("M", (), {"__eq__": lambda s, o: Raises("bool"), "__hash__": None})())]), Boom),
    ("format like value", lambda: B().build_select_query("t", filters=[record(match="like", value=Raises("format"))]), Boom),
    ("no use_ilike", lambda: builder_with(use_ilike=DELETED).build_select_query("t", filters=[record(match="like")]), AttributeError),
    ("truth of use_ilike", lambda: builder_with(use_ilike=Raises("bool")).build_select_query("t", filters=[record(match="like")]), Boom),
    ("quote like column", lambda: B().build_select_query("t", filters=[record(column=5, match="like")]), TypeError),
    ("format like column", lambda: overriding(B, quote_identifier=lambda s, i: i if i == "t" else Raises("format")).build_select_query("t", filters=[record(match="like")]), Boom),
    ("quote column", lambda: B().build_select_query("t", filters=[record(column=None)]), TypeError),
    ("format column", lambda: overriding(B, quote_identifier=lambda s, i: i if i == "t" else Raises("format")).build_select_query("t", filters=[record()]), Boom),
    ("unknown match type", lambda: B().build_select_query("t", filters=[record(match="between")]), KeyError),
    ("get_operator raises", lambda: overriding(B, get_operator=boom).build_select_query("t", filters=[record()]), Boom),
    ("format operator", lambda: overriding(B, get_operator=lambda s, m: Raises("format")).build_select_query("t", filters=[record()]), Boom),
    ("no match types", lambda: patched("InferenceDatabaseRecordsMatchType", DELETED, lambda: B().build_select_query("t", filters=[record()])), NameError),
    ("no like member", lambda: patched("InferenceDatabaseRecordsMatchType", object(), lambda: B().build_select_query("t", filters=[record()])), AttributeError),
    ("no sorting class", lambda: patched("InferenceDatabaseRecordsSorting", DELETED, lambda: B().build_select_query("t")), NameError),
    ("isinstance raises", lambda: patched("InferenceDatabaseRecordsSorting", 5, lambda: B().build_select_query("t")), TypeError),
    ("truth of sorting", lambda: B().build_select_query("t", Raises("bool")), Boom),
    ("sorting not iterable", lambda: B().build_select_query("t", 5), TypeError),
    ("sorting iteration", lambda: B().build_select_query("t", (boom() for _ in [1])), Boom),
    ("sort column missing", lambda: B().build_select_query("t", [Record(order_type=Record(value="asc"))]), AttributeError),
    ("sort quote", lambda: B().build_select_query("t", [record(column=b"c")]), TypeError),
    ("sort format column", lambda: overriding(B, quote_identifier=lambda s, i: i if i == "t" else Raises("format")).build_select_query("t", [record()]), Boom),
    ("no order_type", lambda: B().build_select_query("t", [Record(column_name="c")]), AttributeError),
    ("no order value", lambda: B().build_select_query("t", [Record(column_name="c", order_type=Record())]), AttributeError),
    ("format direction", lambda: B().build_select_query("t", [record(order=Raises("format"))]), Boom),
    ("bad direction", lambda: B().build_select_query("t", unvalidated_sorting(column_name="c", order_type=Record(value="up"))), ValueError),
    ("bad direction in list", lambda: B().build_select_query("t", [record(), record(order="sideways")]), ValueError),
    ("add_pagination raises", lambda: overriding(B, add_pagination=boom).build_select_query("t"), Boom),
    # quote_identifier, get_operator, add_pagination, validate_custom_query
    ("no identifier_quote", lambda: builder_with(identifier_quote=DELETED).quote_identifier("a"), AttributeError),
    ("format identifier_quote", lambda: builder_with(identifier_quote=Raises("format")).quote_identifier("a"), Boom),
    ("unquoted name", lambda: OracleQueryBuilder().quote_identifier("a b"), ValueError),
    ("get_operator missing", lambda: B().get_operator("nope"), KeyError),
    ("get_operator unhashable", lambda: B().get_operator([]), TypeError),
    ("get_operator no enum", lambda: patched("InferenceDatabaseRecordsMatchType", DELETED, lambda: B().get_operator("eq")), NameError),
    ("get_operator no member", lambda: patched("InferenceDatabaseRecordsMatchType", object(), lambda: B().get_operator("eq")), AttributeError),
    ("no supports_limit_offset", lambda: builder_with(supports_limit_offset=DELETED).add_pagination("q", 1, 1), AttributeError),
    ("truth of supports_limit_offset", lambda: builder_with(supports_limit_offset=Raises("bool")).add_pagination("q", 1, 1), Boom),
    ("validate no quote", lambda: builder_with(identifier_quote=DELETED).validate_custom_query("q"), AttributeError),
    ("validate truth of quote", lambda: builder_with(identifier_quote=Raises("bool")).validate_custom_query("q"), Boom),
    ("validate non-str quote", lambda: builder_with(identifier_quote=5).validate_custom_query("q"), TypeError),
    ("mssql validate base", lambda: builder_with(MSSQLQueryBuilder, identifier_quote=5).validate_custom_query("q"), TypeError),
    ("oracle validate base", lambda: builder_with(OracleQueryBuilder, identifier_quote=[1]).validate_custom_query("q"), TypeError),
    ("super validate raises", lambda: with_parent(PostgreSQLQueryBuilder, validate_custom_query=boom).validate_custom_query("q"), Boom),
    ("super validate result", lambda: with_parent(PostgreSQLQueryBuilder, validate_custom_query=lambda s, q: Raises("bool")).validate_custom_query("q"), Boom),
    ("mssql super validate", lambda: with_parent(MSSQLQueryBuilder, validate_custom_query=boom).validate_custom_query("q"), Boom),
    ("oracle super validate", lambda: with_parent(TiberoQueryBuilder, validate_custom_query=boom).validate_custom_query("q"), Boom),
    ("pg super init", lambda: with_parent(PostgreSQLQueryBuilder, __init__=boom), Boom),
    ("mssql super init", lambda: with_parent(MSSQLQueryBuilder, __init__=boom), Boom),
    ("oracle super init", lambda: with_parent(OracleQueryBuilder, __init__=boom), Boom),
    ("init sets identifier_quote", lambda: refusing(PostgreSQLQueryBuilder, "identifier_quote")(), Boom),
    ("init sets supports_limit_offset", lambda: refusing(PostgreSQLQueryBuilder, "supports_limit_offset")(), Boom),
    ("init sets use_ilike", lambda: refusing(MSSQLQueryBuilder, "use_ilike")(), Boom),
    ("pg init sets use_ilike", lambda: refusing(PostgreSQLQueryBuilder, "use_ilike", 2)(), Boom),
    ("mssql init sets identifier_quote", lambda: refusing(MSSQLQueryBuilder, "identifier_quote", 2)(), Boom),
    ("oracle init sets identifier_quote", lambda: refusing(OracleQueryBuilder, "identifier_quote", 2)(), Boom),
    ("oracle init sets supports_limit_offset", lambda: refusing(TiberoQueryBuilder, "supports_limit_offset", 2)(), Boom),
    ("base schema query", lambda: DBQueryBuilder.build_schema_query(B(), "t"), NotImplementedError),
    # the factory
    ("unsupported type", lambda: DBQueryBuilderFactory.get_builder("mysql"), ValueError),
    ("unhashable type", lambda: DBQueryBuilderFactory.get_builder({}), TypeError),
    ("format type", lambda: DBQueryBuilderFactory.get_builder(Raises("format")), Boom),
    ("no _builders", lambda: type("F", (), {"get_builder": vars(DBQueryBuilderFactory)["get_builder"]}).get_builder("x"), AttributeError),
    ("truth of class", lambda: type("F", (DBQueryBuilderFactory,), {"_builders": {"x": Raises("bool")}}).get_builder("x"), Boom),
    ("class raises", lambda: type("F", (DBQueryBuilderFactory,), {"_builders": {"x": boom}}).get_builder("x"), Boom),
]


@pytest.mark.parametrize("call, error", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_error_path(call, error):
    with pytest.raises(error) as raised:
        call()
    # A failure that reached native code left its entry, naming the method.
    entries = [e for e in traceback.extract_tb(raised.value.__traceback__) if e.filename == SOURCE]
    assert entries or error is TypeError
    for entry in entries:
        assert entry.name.startswith("velkor.inference_services.sqlforge.")


@pytest.mark.parametrize("call, error", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_error_path_leaks_nothing(call, error):
    assert_no_leak(call, expect=error, calls=300)


def test_failing_statement_is_the_traceback_line(source_line):
    try:
        PostgreSQLQueryBuilder().build_select_query("t", [record(order="up")])
    except ValueError as exc:
        tb = exc.__traceback__
    entries = [e for e in traceback.extract_tb(tb) if e.filename == SOURCE]
    assert [e.name for e in entries] == ["velkor.inference_services.sqlforge.DBQueryBuilder.build_select_query"]
    assert "write_order" in source_line(SOURCE, entries[0].lineno)


# --- every public method on its ordinary path

FILTERS = [flt("age", "gt", 30), flt("name", "like", "bo_b%"), flt("x", "ne", None)]
SORTING = [srt("created_at", "desc"), srt("id")]


@pytest.mark.parametrize("cls", [PostgreSQLQueryBuilder, MSSQLQueryBuilder, OracleQueryBuilder, TiberoQueryBuilder])
def test_public_methods_leak_nothing(cls):
    b = cls()
    assert_no_leak(cls)
    assert_no_leak(b.build_select_query, "users", SORTING, FILTERS, 10, 20)
    assert_no_leak(b.build_select_query, "users", SORTING[0], None, 2.5, None)
    assert_no_leak(b.build_select_query, "users", offset=10**30)
    assert_no_leak(b.build_schema_query, "o'hara")
    assert_no_leak(b.quote_identifier, "schema.name")
    assert_no_leak(b.get_operator, "gte")
    assert_no_leak(b.add_pagination, "SELECT 1", 5, 7)
    assert_no_leak(b.add_pagination, "SELECT 1", None, 7)
    assert_no_leak(b.validate_custom_query, 'SELECT "a" FROM t; /* x */ SELECT $$COPY$$')
    assert_no_leak(b.validate_custom_query, "CREATE OR REPLACE FUNCTION f()")
    assert_no_leak(b.validate_custom_query, 'SELECT [a" FROM t')


def test_factory_and_binding_failures_leak_nothing():
    assert_no_leak(DBQueryBuilderFactory.get_builder, DatabaseType.tibero)
    assert_no_leak(DBQueryBuilderFactory.get_builder, db_type="postgresql")
    b = PostgreSQLQueryBuilder()
    assert_no_leak(b.build_select_query, None, expect=TypeError)
    assert_no_leak(b.build_select_query, "t", filters=(), expect=TypeError)
    assert_no_leak(b.build_select_query, "t", limit="1", expect=TypeError)
    assert_no_leak(b.add_pagination, "q", 1, expect=TypeError)
    assert_no_leak(b.quote_identifier, "a\udcff")  # lone surrogates are just characters
    assert_no_leak(TiberoQueryBuilder, 1, expect=TypeError)


@pytest.mark.parametrize(
    "inline, direct, inner",
    [
        (lambda: OracleQueryBuilder().build_select_query("a b"),
         lambda: OracleQueryBuilder().quote_identifier("a b"), "quote_identifier"),
        (lambda: PostgreSQLQueryBuilder().build_select_query("t", filters=[record(match="between")]),
         lambda: PostgreSQLQueryBuilder().get_operator("between"), "get_operator"),
        (lambda: builder_with(supports_limit_offset=Raises("bool")).build_select_query("t", limit=1),
         lambda: builder_with(supports_limit_offset=Raises("bool")).add_pagination("q", 1, None), "add_pagination"),
    ],
    ids=["quote_identifier", "get_operator", "add_pagination"],
)  # fmt: skip
def test_inner_method_failure_has_its_own_entry(inline, direct, inner):
    """build_select_query runs this module's own methods without calling
    them; a failure inside still shows the method's entry, as a call would."""

    def native_entries(call):
        with pytest.raises(Exception) as raised:
            call()
        return [(e.name, e.lineno) for e in traceback.extract_tb(raised.value.__traceback__) if e.filename == SOURCE]

    outer, method = native_entries(inline)
    assert outer[0] == "velkor.inference_services.sqlforge.DBQueryBuilder.build_select_query"
    assert method == native_entries(direct)[0]
    assert method[0] == f"velkor.inference_services.sqlforge.DBQueryBuilder.{inner}"
