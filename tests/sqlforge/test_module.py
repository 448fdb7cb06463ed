"""The module's contents: globals in order, classes, methods and what
introspection sees of them, and failures while the module is imported."""

import abc
import inspect
import typing

import pytest

from velkor.common.schemas import DatabaseType
from velkor.inference_services import schemas, sqlforge
from velkor.inference_services.sqlforge import (
    DBQueryBuilder,
    DBQueryBuilderFactory,
    MSSQLQueryBuilder,
    OracleQueryBuilder,
    PostgreSQLQueryBuilder,
    TiberoQueryBuilder,
)

MODULE = "velkor.inference_services.sqlforge"
DIALECTS = [PostgreSQLQueryBuilder, MSSQLQueryBuilder, OracleQueryBuilder, TiberoQueryBuilder]


def test_module_globals_in_order():
    names = [n for n in vars(sqlforge) if not n.startswith("__") or n == "__test__"]
    assert names == [
        "ABC", "abstractmethod",
        "Any", "Dict", "Optional", "Tuple", "Union", "List", "Type",
        "InferenceDatabaseRecordsFilter", "InferenceDatabaseRecordsSorting",
        "DatabaseType", "InferenceDatabaseRecordsMatchType",
        "DBQueryBuilder", "PostgreSQLQueryBuilder", "MSSQLQueryBuilder",
        "OracleQueryBuilder", "TiberoQueryBuilder",
        "ConcreteQueryBuilder", "BuilderType", "DBQueryBuilderFactory",
        "__test__",
    ]  # fmt: skip
    assert sqlforge.__test__ == {} and sqlforge.__doc__ is None
    assert (sqlforge.ABC, sqlforge.abstractmethod) == (abc.ABC, abc.abstractmethod)
    assert sqlforge.Union is typing.Union and sqlforge.Type is typing.Type
    assert sqlforge.InferenceDatabaseRecordsSorting is schemas.InferenceDatabaseRecordsSorting
    assert sqlforge.InferenceDatabaseRecordsMatchType is schemas.InferenceDatabaseRecordsMatchType
    assert sqlforge.DatabaseType is DatabaseType


def test_aliases():
    order = (PostgreSQLQueryBuilder, OracleQueryBuilder, MSSQLQueryBuilder, TiberoQueryBuilder)
    assert typing.get_origin(sqlforge.ConcreteQueryBuilder) is typing.Union
    assert sqlforge.ConcreteQueryBuilder.__args__ == order
    assert sqlforge.BuilderType == typing.Type[sqlforge.ConcreteQueryBuilder]
    assert DBQueryBuilderFactory.ConcreteQueryBuilder == sqlforge.ConcreteQueryBuilder


@pytest.mark.parametrize(
    "cls, bases, doc",
    [
        (DBQueryBuilder, (abc.ABC,), "Abstract base class for database-specific query builders"),
        (PostgreSQLQueryBuilder, (DBQueryBuilder,), None),
        (MSSQLQueryBuilder, (DBQueryBuilder,), None),
        (OracleQueryBuilder, (DBQueryBuilder,), None),
        (TiberoQueryBuilder, (OracleQueryBuilder,), "Tibero uses Oracle-compatible syntax"),
        (DBQueryBuilderFactory, (object,), "Factory for creating database-specific query builders"),
    ],
    ids=lambda v: getattr(v, "__name__", None),
)
def test_classes(cls, bases, doc):
    assert cls.__bases__ == bases and cls.__doc__ == doc
    assert (cls.__module__, cls.__qualname__) == (MODULE, cls.__name__)
    assert type(cls) is (type if cls is DBQueryBuilderFactory else abc.ABCMeta)


SIGNATURES = {
    "__init__": (["self"], {"return": "None"}),
    "validate_custom_query": (["self", "query"], {"query": "str", "return": "bool"}),
    "build_select_query": (
        ["self", "table", "sorting=None", "filters=None", "limit=None", "offset=None"],
        {
            "table": "str",
            "sorting": "Optional[Union[InferenceDatabaseRecordsSorting, "
            "List[InferenceDatabaseRecordsSorting]]]",
            "filters": "Optional[List[InferenceDatabaseRecordsFilter]]",
            "limit": "Optional[int]",
            "offset": "Optional[int]",
            "return": "Tuple[str, Dict[str, Any]]",
        },
    ),
    "build_schema_query": (["self", "table_name"], {"table_name": "str", "return": "str"}),
    "quote_identifier": (["self", "identifier"], {"identifier": "str", "return": "str"}),
    "get_operator": (
        ["self", "match_type"],
        {"match_type": "InferenceDatabaseRecordsMatchType", "return": "str"},
    ),
    "add_pagination": (
        ["self", "query", "limit", "offset"],
        {"query": "str", "limit": "Optional[int]", "offset": "Optional[int]", "return": "str"},
    ),
}

VALIDATE_DOC = (
    "Validate if custom query is safe to execute\n\n        Parameters\n        ----------\n"
    "        query : str\n            Custom SQL query to validate\n\n        Returns\n"
    "        -------\n        bool\n            True if query is safe, False otherwise\n        "
)
ORACLE_SCHEMA_DOC = (
    "Build query to fetch table schema information for Oracle\n\n        Parameters\n"
    "        ----------\n        table_name : str\n            Name of the table to get schema for"
    "\n\n        Returns\n        -------\n        str\n"
    "            SQL query to fetch schema information\n        "
)
PG_VALIDATE_DOC = (
    "PostgreSQL specific query validation\n\n        Additional checks:\n"
    "        - Balanced quotes\n        - No function creation\n        - No copy commands\n        "
)

# Methods each class defines itself, in order, with their docstrings.
METHODS = {
    DBQueryBuilder: {
        "__init__": None,
        "validate_custom_query": VALIDATE_DOC,
        "build_select_query": "Common query building logic for all RDBs",
        "build_schema_query": "Build query to fetch table schema information",
        "quote_identifier": "Quote database identifiers",
        "get_operator": "Get comparison operator",
        "add_pagination": "Add pagination clauses",
    },
    PostgreSQLQueryBuilder: {
        "__init__": None,
        "validate_custom_query": PG_VALIDATE_DOC,
        "build_schema_query": None,
    },
    MSSQLQueryBuilder: {
        "__init__": None,
        "validate_custom_query": "MSSQL specific query validation",
        "build_schema_query": None,
        "add_pagination": None,
    },
    OracleQueryBuilder: {
        "__init__": None,
        "validate_custom_query": "Oracle specific query validation",
        "build_schema_query": ORACLE_SCHEMA_DOC,
        "add_pagination": None,
    },
    TiberoQueryBuilder: {},
}


@pytest.mark.parametrize("cls", list(METHODS), ids=lambda c: c.__name__)
def test_methods(cls):
    own = [n for n in vars(cls) if callable(vars(cls)[n])]
    assert own == list(METHODS[cls])
    for name, doc in METHODS[cls].items():
        fn = vars(cls)[name]
        params, annotations = SIGNATURES[name]
        assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, f"{cls.__name__}.{name}", MODULE)
        assert fn.__doc__ == doc
        assert fn.__annotations__ == annotations and list(fn.__annotations__) == list(annotations)
        signature = inspect.signature(fn).parameters.values()
        assert [str(p.replace(annotation=p.empty)) for p in signature] == params
        assert fn.__globals__ is vars(sqlforge)


def test_abstract_base():
    assert DBQueryBuilder.__abstractmethods__ == frozenset({"build_schema_query"})
    assert vars(DBQueryBuilder)["build_schema_query"].__isabstractmethod__ is True
    with pytest.raises(TypeError, match="abstract class DBQueryBuilder"):
        DBQueryBuilder()
    assert all(not cls.__abstractmethods__ for cls in DIALECTS)


def test_schema_query_of_the_base_raises():
    class Partial(PostgreSQLQueryBuilder):
        def build_schema_query(self, table_name):
            return super(PostgreSQLQueryBuilder, self).build_schema_query(table_name)

    with pytest.raises(NotImplementedError, match="^Subclass must implement build_schema_query$"):
        Partial().build_schema_query("t")
    with pytest.raises(TypeError, match="Argument 'table_name' has incorrect type"):
        DBQueryBuilder.build_schema_query(Partial(), None)


def test_factory_namespace():
    ns = vars(DBQueryBuilderFactory)
    assert [n for n in ns if n not in ("__dict__", "__weakref__")] == [
        "__module__", "__doc__", "__annotations__", "_builders", "ConcreteQueryBuilder", "get_builder",
    ]  # fmt: skip
    assert ns["__annotations__"] == {"_builders": "Dict[DatabaseType, BuilderType]"}
    get_builder = ns["get_builder"]
    assert isinstance(get_builder, classmethod)
    fn = get_builder.__func__
    assert (fn.__qualname__, fn.__doc__) == ("DBQueryBuilderFactory.get_builder", None)
    assert fn.__annotations__ == {"db_type": "DatabaseType", "return": "ConcreteQueryBuilder"}
    assert list(inspect.signature(fn).parameters) == ["cls", "db_type"]


def missing_member_text():
    """What this interpreter says of an enumeration member that is not there
    (3.12 changed the words)."""
    import enum

    try:
        enum.Enum("DatabaseType", "postgresql oracle mssql").tibero
    except AttributeError as exc:
        return str(exc)


@pytest.mark.parametrize(
    "prelude, expected",
    [
        ("", "imported"),
        (
            # The host enumeration lacks a member the factory maps.
            "import enum, velkor.common.schemas as s\n"
            "s.DatabaseType = enum.Enum('DatabaseType', 'postgresql oracle mssql')",
            f"AttributeError: {missing_member_text()}",
        ),
        (
            "import velkor.inference_services.schemas as s; del s.InferenceDatabaseRecordsSorting",
            "ImportError: cannot import name 'InferenceDatabaseRecordsSorting'",
        ),
        ("import sys; sys.modules['velkor.common.schemas'] = None", "ModuleNotFoundError"),
    ],
    ids=["ok", "missing-member", "missing-name", "blocked-module"],
)
def test_import(run_python, prelude, expected):
    proc = run_python(
        f"""
{prelude}
try:
    import velkor.inference_services.sqlforge as m
    print(json.dumps("imported"))
except Exception as exc:
    entries = [[e.name, e.filename] for e in traceback.extract_tb(exc.__traceback__)]
    print(json.dumps([f"{{type(exc).__name__}}: {{exc}}", entries]))
"""
    )
    assert proc.returncode == 0, proc.stderr
    if expected == "imported":
        assert proc.result == "imported"
        return
    message, entries = proc.result
    assert message.startswith(expected)
    assert [f"init {MODULE}", "src/velkor/inference_services/sqlforge.cpp"] in entries


def test_failed_import_can_be_retried(run_python):
    proc = run_python(
        """
import velkor.inference_services.schemas as s
sorting = s.InferenceDatabaseRecordsSorting
del s.InferenceDatabaseRecordsSorting
try:
    import velkor.inference_services.sqlforge
except ImportError:
    pass
s.InferenceDatabaseRecordsSorting = sorting
import velkor.inference_services.sqlforge as m
print(json.dumps(m.PostgreSQLQueryBuilder().build_select_query("t")[0]))
"""
    )
    assert proc.result == 'SELECT * FROM "t"', proc.stderr
