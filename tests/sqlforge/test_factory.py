"""DBQueryBuilderFactory: a new builder of the right dialect per database type."""

import pytest

from velkor.common.schemas import DatabaseType
from velkor.inference_services.sqlforge import (
    DBQueryBuilderFactory,
    MSSQLQueryBuilder,
    OracleQueryBuilder,
    PostgreSQLQueryBuilder,
    TiberoQueryBuilder,
)

Factory = DBQueryBuilderFactory


@pytest.mark.parametrize(
    "db_type, cls",
    [
        (DatabaseType.postgresql, PostgreSQLQueryBuilder),
        (DatabaseType.oracle, OracleQueryBuilder),
        (DatabaseType.mssql, MSSQLQueryBuilder),
        (DatabaseType.tibero, TiberoQueryBuilder),
        ("mssql", MSSQLQueryBuilder),  # equal to the member and hashing like it
        ("tibero", TiberoQueryBuilder),
    ],
)
def test_get_builder(db_type, cls):
    first, second = Factory.get_builder(db_type), Factory.get_builder(db_type)
    assert type(first) is cls and first is not second
    assert vars(first) == vars(cls())


def test_calling_forms():
    assert Factory.get_builder(DatabaseType.postgresql).use_ilike is True
    assert isinstance(Factory.get_builder(DatabaseType.tibero), OracleQueryBuilder)
    assert type(Factory.get_builder(db_type=DatabaseType.oracle)) is OracleQueryBuilder
    assert type(Factory().get_builder(DatabaseType.oracle)) is OracleQueryBuilder


def test_mapping():
    assert list(Factory._builders) == [
        DatabaseType.postgresql, DatabaseType.oracle, DatabaseType.mssql, DatabaseType.tibero,
    ]  # fmt: skip
    assert list(Factory._builders.values()) == [
        PostgreSQLQueryBuilder, OracleQueryBuilder, MSSQLQueryBuilder, TiberoQueryBuilder,
    ]  # fmt: skip


class Formatted:
    def __format__(self, spec):
        return "formatted"


@pytest.mark.parametrize(
    "db_type, message",
    [
        (None, "Unsupported database type: None"),
        ("mysql", "Unsupported database type: mysql"),
        (DatabaseType.mysql, "Unsupported database type: mysql"),
        ("POSTGRESQL", "Unsupported database type: POSTGRESQL"),
        (3, "Unsupported database type: 3"),
        (Formatted(), "Unsupported database type: formatted"),
    ],
)
def test_unsupported(db_type, message):
    with pytest.raises(ValueError) as raised:
        Factory.get_builder(db_type)
    assert raised.value.args == (message,)


def test_unhashable_type():
    with pytest.raises(TypeError, match="unhashable"):
        Factory.get_builder([])


def test_subclass_uses_its_own_mapping():
    class Only(DBQueryBuilderFactory):
        _builders = {"pg": PostgreSQLQueryBuilder, "off": None, "zero": 0}

    assert type(Only.get_builder("pg")) is PostgreSQLQueryBuilder
    for db_type in ("off", "zero", DatabaseType.postgresql):
        with pytest.raises(ValueError, match=f"^Unsupported database type: {db_type}$"):
            Only.get_builder(db_type)


def test_mapping_rebound_between_calls():
    class Moving(DBQueryBuilderFactory):
        pass

    assert type(Moving.get_builder(DatabaseType.oracle)) is OracleQueryBuilder
    Moving._builders = {DatabaseType.oracle: MSSQLQueryBuilder}
    assert type(Moving.get_builder(DatabaseType.oracle)) is MSSQLQueryBuilder
    del Moving._builders
    assert type(Moving.get_builder(DatabaseType.oracle)) is OracleQueryBuilder
