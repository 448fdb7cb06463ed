"""DBQueryBuilderFactory: a new builder of the right dialect per database type."""

import traceback

import pytest

from velkor.common.schemas import DatabaseType
from velkor.inference_services.sqlforge import (
    DBQueryBuilder,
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


class OwnInit(PostgreSQLQueryBuilder):
    def __init__(self):
        super().__init__()
        self.own = True


class ReadOnlyQuote(OracleQueryBuilder):
    identifier_quote = property(lambda self: "!")  # no setter: __init__'s first store fails


class CallingMeta(type(PostgreSQLQueryBuilder)):
    def __call__(cls):
        return "made by the metaclass"


def _outcome(make):
    """What make() gives, or the error it raises with its native traceback entries."""
    try:
        made = make()
    except Exception as error:
        entries = [e.name for e in traceback.extract_tb(error.__traceback__) if e.filename.endswith("sqlforge.cpp")]
        return type(error), str(error), [e for e in entries if not e.endswith(".get_builder")]
    return (type(made), vars(made)) if isinstance(made, DBQueryBuilder) else made


@pytest.mark.parametrize(
    "cls",
    [TiberoQueryBuilder, OwnInit, ReadOnlyQuote, CallingMeta("Called", (PostgreSQLQueryBuilder,), {}), DBQueryBuilder],
    ids=["inherited-init", "own-init", "failing-init", "metaclass-call", "abstract"],
)
def test_builder_made_as_calling_its_class_makes_it(cls):
    """get_builder makes the instance as cls() would, its errors and their
    traceback entries included, also after __init__ is rebound."""

    class Picking(DBQueryBuilderFactory):
        _builders = {"x": cls}

    for _ in range(2):
        assert _outcome(lambda: Picking.get_builder("x")) == _outcome(cls)
    own = vars(cls).get("__init__")
    cls.__init__ = lambda self: setattr(self, "rebound", True)
    try:
        assert _outcome(lambda: Picking.get_builder("x")) == _outcome(cls)
    finally:
        if own is None:
            del cls.__init__
        else:
            cls.__init__ = own
