"""Random calls of every function and method of the SQL builders' module,
unbound (any self) and bound to the factory's builders of each dialect."""

from types import SimpleNamespace

import pytest
from hypothesis import given
from hypothesis import strategies as st

from fuzzcalls import calls, check_outcome, fuzz_settings, leak_checked, native_callables, values
from fuzzcalls import pydantic_models
from leakcheck import assert_no_leak
from velkor.common.schemas import DatabaseType
from velkor.inference_services import sqlforge
from velkor.inference_services.values import InferenceDatabaseRecordsMatchType

UNBOUND = native_callables(sqlforge)
METHOD_NAMES = sorted({name.split(".")[1] for name in UNBOUND
                       if name.startswith("DBQueryBuilder.")})
DIALECTS = [DatabaseType.postgresql, DatabaseType.mssql, DatabaseType.oracle, DatabaseType.tibero]
BOUND = [(db_type, name) for db_type in DIALECTS for name in METHOD_NAMES]

builders = st.builds(sqlforge.DBQueryBuilderFactory.get_builder, st.sampled_from(DIALECTS))
match_types = st.sampled_from(list(InferenceDatabaseRecordsMatchType))
# Objects with a builder's attributes (any quote text, any truth values) and
# records of any values, for the methods called unbound or reading records.
builder_likes = st.builds(SimpleNamespace, identifier_quote=st.one_of(
    st.sampled_from(['"', "[", "", "``", "]]", "\udc80", "é"]), values()),
    supports_limit_offset=values(), use_ilike=values())
records = st.builds(
    SimpleNamespace,
    column_name=st.one_of(st.text(max_size=6), values()),
    match_type=st.one_of(match_types, values()),
    match_value=values(),
    order_type=st.one_of(st.builds(SimpleNamespace, value=st.one_of(
        st.sampled_from(["asc", "DESC", "Asc", "up"]), values())), values()),
)
sql_values = values(st.one_of(builders, builder_likes, records, match_types, pydantic_models(),
                              st.sampled_from([sqlforge.DBQueryBuilderFactory,
                                               sqlforge.PostgreSQLQueryBuilder])))


def test_every_class_and_method_is_reached():
    assert {"DBQueryBuilderFactory.get_builder", "PostgreSQLQueryBuilder.validate_custom_query",
            "DBQueryBuilder.build_select_query", "TiberoQueryBuilder"} - set(UNBOUND) == {
        "TiberoQueryBuilder"}  # Tibero inherits every method from Oracle
    assert "quote_identifier" in METHOD_NAMES


def bound_method(db_type, name):
    return getattr(sqlforge.DBQueryBuilderFactory.get_builder(db_type), name)


@pytest.mark.parametrize("name", sorted(UNBOUND))
@fuzz_settings()
@given(data=st.data())
def test_unbound_calls_return_or_raise_with_a_message(name, data):
    fn = UNBOUND[name]
    args, kwargs = data.draw(calls(fn, sql_values))
    check_outcome(fn, args, kwargs)


@pytest.mark.parametrize("db_type, name", BOUND)
@fuzz_settings()
@given(data=st.data())
def test_builder_calls_return_or_raise_with_a_message(db_type, name, data):
    fn = bound_method(db_type, name)
    args, kwargs = data.draw(calls(fn, sql_values))
    check_outcome(fn, args, kwargs)


@pytest.mark.parametrize("db_type, name", BOUND)
@fuzz_settings(share=0.1)
@given(data=st.data())
def test_builder_calls_do_not_leak(db_type, name, data):
    fn = bound_method(db_type, name)
    args, kwargs = data.draw(calls(fn, sql_values))
    leak_checked(assert_no_leak, fn, args, kwargs)
