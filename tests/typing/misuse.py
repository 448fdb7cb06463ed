"""Misuse that the stubs must make mypy reject: each line ending in
`# E: <code>` must get exactly that error, and no other line any error
(tests/typing/test_typing.py). Never run."""

from pydantic import BaseModel

from velkor import modelshim
from velkor.common.enum_ import StrEnum
from velkor.common.schemas import DatabaseType
from velkor.inference_services.sqlforge import DBQueryBuilder, DBQueryBuilderFactory
from velkor.inference_services.values import InferenceDatabaseRecordsMatchType
from velkor.model_registry.methods.frameworks import mlflow as adapter


class Point(BaseModel):
    x: int


builder = DBQueryBuilderFactory.get_builder(DatabaseType.postgresql)

StrEnum.has_value(1)  # E: arg-type
builder.build_select_query("users", limit="10")  # E: arg-type
builder.build_select_query("users", filters=(), sorting=None)  # E: arg-type
builder.get_operator("eq")  # E: arg-type
text: int = builder.build_schema_query("users")  # E: assignment
query, params, extra = builder.build_select_query("users")  # E: misc
DBQueryBuilderFactory.get_builder("postgresql")  # E: call-overload
DBQueryBuilder()  # E: abstract
InferenceDatabaseRecordsMatchType.between  # E: attr-defined
modelshim.model_validate(dict, {"x": 1})  # E: type-var
modelshim.model_dump({"x": 1})  # E: arg-type
modelshim.model_validate_file(Point, 3)  # E: arg-type
size: str = adapter.get_artifact_size_bytes(None, None)  # E: assignment
adapter.evaluate_model(None, [])  # E: arg-type
