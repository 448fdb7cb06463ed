"""Fanning work out to worker processes: native functions pickle by
reference (their module and qualified name), builders pickle with their
attributes, and a process pool started with `spawn` gives the results that
the same calls give in this process.

`spawn` starts each worker as a new interpreter, which imports only the
modules that unpickling the work names (here the SQL builders and pydantic),
not what this process has loaded; forking a process that has loaded
TensorFlow or PyTorch (as the MLflow tests do) is not safe.
"""

import multiprocessing
import pickle
from concurrent.futures import ProcessPoolExecutor

import pytest

from patience import patience
from velkor import modelshim
from velkor.common.enum_ import StrEnum
from velkor.common.schemas import DatabaseType
from velkor.inference_services import values
from velkor.inference_services.schemas import (
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsSorting,
)
from velkor.inference_services.sqlforge import (
    DBQueryBuilder,
    DBQueryBuilderFactory,
    MSSQLQueryBuilder,
    OracleQueryBuilder,
    PostgreSQLQueryBuilder,
    TiberoQueryBuilder,
)

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)
DIALECTS = [DatabaseType.postgresql, DatabaseType.mssql, DatabaseType.oracle, DatabaseType.tibero]


def round_trip(obj, protocol=pickle.DEFAULT_PROTOCOL):
    return pickle.loads(pickle.dumps(obj, protocol))


FUNCTIONS = [
    modelshim.model_dump,
    modelshim.model_validate,
    modelshim.get_model_fields,
    DBQueryBuilder.build_select_query,
    DBQueryBuilder.quote_identifier,
    PostgreSQLQueryBuilder.validate_custom_query,  # made with a class cell
    MSSQLQueryBuilder.add_pagination,
    OracleQueryBuilder.build_schema_query,
]


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.__qualname__)
def test_native_functions_pickle_by_reference(function, protocol):
    data = pickle.dumps(function, protocol)
    assert pickle.loads(data) is function
    # The reference, not the code: module and qualified name only.
    assert function.__module__.encode() in data and len(data) < 200


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_bound_methods_pickle_by_reference(protocol):
    get_builder = round_trip(DBQueryBuilderFactory.get_builder, protocol)
    assert get_builder == DBQueryBuilderFactory.get_builder
    # A classmethod's function pickles as its method does, through the class.
    for cls in [values.InferenceDatabaseRecordsMatchType, StrEnum]:
        has_value = round_trip(cls.has_value, protocol)
        assert has_value == cls.has_value
    assert has_value.__self__ is StrEnum


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("db", DIALECTS, ids=str)
def test_builders_pickle_with_their_attributes(db, protocol):
    builder = DBQueryBuilderFactory.get_builder(db)
    builder.use_ilike = not builder.use_ilike  # changed attributes travel too
    builder.extra = [1, 2]
    copy = round_trip(builder, protocol)
    assert type(copy) is type(builder) and copy is not builder
    assert vars(copy) == vars(builder)
    args = ("users", srt("id", "desc"), [flt("name", "like", "x"), flt("age", "gt", 3)], 10, 5)
    assert copy.build_select_query(*args) == builder.build_select_query(*args)


def test_pickled_classes_and_members_are_the_same_objects():
    for obj in [PostgreSQLQueryBuilder, TiberoQueryBuilder, DBQueryBuilderFactory, StrEnum,
                values.InferenceDatabaseRecordsMatchType.like, DatabaseType.oracle]:
        assert round_trip(obj) is obj


def flt(column, match, value):
    return InferenceDatabaseRecordsFilter(column_name=column, match_type=match, match_value=value)


def srt(column, order="asc"):
    return InferenceDatabaseRecordsSorting(column_name=column, order_type=order)


def select_calls():
    """(bound method, args) pairs for every dialect, filters, sorts and windows."""
    calls = []
    filters = [None, [flt("age", "eq", 30)],
               [flt("name", "like", "b%"), flt("score", "gte", 1.5), flt("id", "ne", None)]]
    sorts = [None, srt("id", "desc"), [srt("created_at", "desc"), srt("id")]]
    for db in DIALECTS:
        builder = DBQueryBuilderFactory.get_builder(db)
        for f in filters:
            for s in sorts:
                for window in [(None, None), (10, None), (10, 20)]:
                    calls.append((builder.build_select_query, ("users", s, f, *window)))
        calls.append((builder.build_schema_query, ("users",)))
        calls.append((builder.quote_identifier, ("schema.table",)))
    return calls


@pytest.fixture(scope="module")
def pool():
    """Two spawned workers for this module's tests."""
    with ProcessPoolExecutor(max_workers=2,
                             mp_context=multiprocessing.get_context("spawn")) as executor:
        yield executor


def test_a_process_pool_builds_the_same_sql(pool):
    calls = select_calls()
    futures = [pool.submit(method, *args) for method, args in calls]
    assert [f.result(timeout=patience(120)) for f in futures] == [m(*a) for m, a in calls]


def test_a_process_pool_returns_builders_and_checks_values(pool):
    builders = list(pool.map(DBQueryBuilderFactory.get_builder, DIALECTS, timeout=patience(120)))
    assert [(type(b), vars(b)) for b in builders] == [
        (type(b), vars(b)) for b in map(DBQueryBuilderFactory.get_builder, DIALECTS)]
    has_value = values.InferenceDatabaseRecordsMatchType.has_value
    words = ["eq", "like", "nope", "", "LIKE"]
    assert list(pool.map(has_value, words, timeout=patience(120))) == [has_value(w) for w in words]


def test_a_process_pool_reports_failures_as_this_process_would(pool):
    future = pool.submit(OracleQueryBuilder().quote_identifier, "1bad")
    with pytest.raises(ValueError) as remote:
        future.result(timeout=patience(120))
    with pytest.raises(ValueError) as local:
        OracleQueryBuilder().quote_identifier("1bad")
    assert str(remote.value) == str(local.value)
