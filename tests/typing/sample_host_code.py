"""Host code that uses the types of every native module, checked by
`mypy --strict` against the installed stubs (tests/typing/test_typing.py).
`assert_type` pins what the stubs must infer. Running it (`python
sample_host_code.py`) calls everything except the MLflow adapter, which needs
a logged model."""

import json
import tempfile
from pathlib import Path
from typing import Any, Literal, assert_type

import mlflow
from pydantic import BaseModel

from velkor import modelshim
from velkor.common.enum_ import StrEnum, auto
from velkor.common.schemas import DatabaseType
from velkor.inference_services.schemas import (
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsSorting,
)
from velkor.inference_services.sqlforge import (
    ConcreteQueryBuilder,
    DBQueryBuilder,
    DBQueryBuilderFactory,
    MSSQLQueryBuilder,
    OracleQueryBuilder,
    PostgreSQLQueryBuilder,
    TiberoQueryBuilder,
)
from velkor.inference_services.values import (
    InferenceDatabaseRecordsMatchType,
    InferenceDatabaseRecordsSortOrderType,
    InferenceServiceLoggerType,
)
from velkor.model_registry.methods.frameworks import mlflow as adapter
from velkor.model_registry.values import ModelFramework

# --- velkor.common.enum_


class Colour(StrEnum):
    red = auto()
    green = auto()


def use_str_enum() -> list[str]:
    assert_type(Colour.red, Literal[Colour.red])
    assert_type(Colour.red.value, str)
    assert_type(Colour.has_value("red"), bool)
    assert_type(Colour("green"), Colour)
    names: list[str] = [member.value for member in Colour]
    text: str = Colour.green  # a member is a str
    assert Colour.has_value("red") and not Colour.has_value("blue")
    assert str(Colour.red) == repr(Colour.red) == "red" and text == "green"
    return names


# --- velkor.inference_services.values


def use_values() -> dict[str, bool]:
    match = InferenceDatabaseRecordsMatchType.like
    assert_type(match, InferenceDatabaseRecordsMatchType)
    assert_type(match.value, str)
    order: InferenceDatabaseRecordsSortOrderType = InferenceDatabaseRecordsSortOrderType("desc")
    logger: InferenceServiceLoggerType = InferenceServiceLoggerType.internal
    assert order is InferenceDatabaseRecordsSortOrderType.desc
    return {
        "like": InferenceDatabaseRecordsMatchType.has_value(match.value),
        "internal": InferenceServiceLoggerType.has_value(str(logger)),
        "descending": InferenceDatabaseRecordsSortOrderType.has_value("descending"),
    }


# --- velkor.inference_services.sqlforge


def use_builders(db_type: DatabaseType) -> tuple[str, dict[str, Any]]:
    postgres = DBQueryBuilderFactory.get_builder(DatabaseType.postgresql)
    assert_type(postgres, PostgreSQLQueryBuilder)
    assert_type(DBQueryBuilderFactory.get_builder(DatabaseType.oracle), OracleQueryBuilder)
    assert_type(DBQueryBuilderFactory.get_builder(DatabaseType.mssql), MSSQLQueryBuilder)
    assert_type(DBQueryBuilderFactory.get_builder(DatabaseType.tibero), TiberoQueryBuilder)
    any_dialect = DBQueryBuilderFactory.get_builder(db_type)
    assert_type(any_dialect, ConcreteQueryBuilder)
    base: DBQueryBuilder = any_dialect

    filters = [
        InferenceDatabaseRecordsFilter(
            column_name="age", match_type=InferenceDatabaseRecordsMatchType.gte, match_value=30
        ),
        InferenceDatabaseRecordsFilter(
            column_name="name", match_type=InferenceDatabaseRecordsMatchType.like, match_value="bo"
        ),
    ]
    sorting = InferenceDatabaseRecordsSorting(
        column_name="created_at", order_type=InferenceDatabaseRecordsSortOrderType.desc
    )
    query, params = postgres.build_select_query(
        "users", sorting=[sorting], filters=filters, limit=10, offset=20
    )
    assert_type(query, str)
    assert_type(params, dict[str, Any])
    assert params == {"filter_value_0": 30, "filter_value_1": "%bo%"}

    single_sort = base.build_select_query("users", sorting=sorting, limit=5)
    assert_type(single_sort, tuple[str, dict[str, Any]])
    assert base.build_select_query("users", sorting=(sorting,), limit=5) == single_sort
    schema: str = base.build_schema_query("users")
    quoted: str = postgres.quote_identifier('we"ird')
    operator: str = base.get_operator(InferenceDatabaseRecordsMatchType.ne)
    paged: str = base.add_pagination(schema, 10, None)
    safe: bool = postgres.validate_custom_query(paged)
    settings = (postgres.identifier_quote, postgres.supports_limit_offset, postgres.use_ilike)
    assert_type(settings, tuple[str, bool, bool])
    assert safe and operator == "!=" and quoted == '"we""ird"'
    return single_sort


# --- velkor.modelshim


class Person(BaseModel):
    name: str
    age: int


def use_modelshim(folder: Path) -> Person:
    flag: bool = modelshim.PYDANTIC_V2
    native: tuple[type, ...] = modelshim.NATIVE_FUNCTION_TYPES
    ann = Person(name="Ann", age=41)
    dumped = modelshim.model_dump(ann, exclude={"age"})
    assert_type(dumped, dict[str, Any])
    text = modelshim.model_dump_json(ann)
    assert_type(text, str)
    again = modelshim.model_validate(Person, {"name": "Bob", "age": "7"})
    assert_type(again, Person)
    from_json = modelshim.model_validate_json(Person, text.encode())
    assert_type(from_json, Person)
    path = folder / "person.json"
    path.write_text(json.dumps({"name": "Cy", "age": 3}), encoding="utf-8")
    from_file = modelshim.model_validate_file(Person, path)
    assert_type(modelshim.model_validate_file(Person, str(path)), Person)
    fields = modelshim.get_model_fields(Person)
    assert_type(fields, dict[str, Any])
    assert dumped == {"name": "Ann"} and again.age == 7 and from_json == ann
    assert sorted(fields) == ["age", "name"] and isinstance(flag, bool) and native
    return from_file


# --- velkor.model_registry.methods.frameworks.mlflow


def use_mlflow_adapter(run: mlflow.ActiveRun, model_info: adapter.ModelInfo) -> dict[str, Any]:
    framework = adapter.extract_framework_type_from(model_info)
    assert_type(framework, ModelFramework)
    size = adapter.get_artifact_size_bytes(run, model_info)
    assert_type(size, int)
    uri: str = adapter._resolve_model_artifact_uri(run, model_info)
    lazy, evaluate_fn, load_fn = adapter.EVALUATION_FUNC_MAP[framework]
    assert_type(lazy, bool)
    model = load_fn(model_info.model_uri)
    inputs: adapter.ModelInputsSample = {"predict": [[0.0, 1.0]]}
    first_output = evaluate_fn(model, "predict", "a sample")
    loader = adapter._make_loader("sklearn")
    outputs = adapter.evaluate_model(model_info, inputs)
    assert_type(outputs, dict[str, list[Any]])
    predictions: list[Any] = outputs["predict"]
    return {
        "framework": framework.value,
        "size": size,
        "uri": uri,
        "first": first_output,
        "predictions": predictions,
        "loader": loader,
    }


def use_a_registered_model(name: str, version: str) -> tuple[str, int]:
    """A run as the tracking client fetches it, not the active one."""
    model_info = mlflow.models.get_model_info(f"models:/{name}/{version}")
    run = mlflow.get_run(model_info.run_id)
    return adapter._resolve_model_artifact_uri(run, model_info), adapter.get_artifact_size_bytes(
        run, model_info)


def main() -> None:
    print(use_str_enum(), use_values())
    print(use_builders(DatabaseType.mssql))
    with tempfile.TemporaryDirectory() as folder:
        print(use_modelshim(Path(folder)))


if __name__ == "__main__":
    main()
