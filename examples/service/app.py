"""A small inference service on velkor: records read from a database with
the SQL builders, request bodies checked with modelshim (pydantic 1 or 2),
and models of an MLflow tracking server inspected and run with the MLflow
adapter.

Settings, from the environment:

- VELKOR_SERVICE_DATABASE_URL: the SQLAlchemy URL of the records' database,
  for example postgresql+psycopg://reader@db:5432/inference.
- VELKOR_SERVICE_DATABASE_TYPE: its DatabaseType value (postgresql, mssql,
  oracle or tibero; postgresql when unset).
- VELKOR_MODEL_REGISTRY_TRACKING_URI: the tracking server (MLflow's own
  MLFLOW_TRACKING_URI works too), and the registry's storage settings of
  velkor.settings (VELKOR_MODEL_REGISTRY_STORAGE_URL, ..._ACCESS_KEY_ID,
  ..._SECRET_ACCESS_KEY): README.md, "Running it in a service", says what
  each kind of artifact store needs.

Run it with: uvicorn --factory app:create_app --app-dir examples/service
"""

import os
from typing import Any, Dict, List, Optional

import mlflow
import numpy as np
import pydantic
from fastapi import Body, FastAPI, HTTPException
from fastapi.encoders import jsonable_encoder
from mlflow.exceptions import MlflowException
from sqlalchemy import create_engine, text

from velkor import modelshim
from velkor.common.schemas import DatabaseType
from velkor.inference_services.schemas import (
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsSorting,
)
from velkor.inference_services.sqlforge import DBQueryBuilderFactory
from velkor.model_registry.methods.frameworks import mlflow as adapter
from velkor.settings import settings

DATABASE_URL_VAR = "VELKOR_SERVICE_DATABASE_URL"
DATABASE_TYPE_VAR = "VELKOR_SERVICE_DATABASE_TYPE"


class RecordsRequest(pydantic.BaseModel):
    table: str
    filters: List[InferenceDatabaseRecordsFilter] = []
    sorting: List[InferenceDatabaseRecordsSorting] = []
    limit: Optional[int] = None
    offset: Optional[int] = None


class OutputsRequest(pydantic.BaseModel):
    # Model method -> its samples, each a table of numbers.
    inputs: Dict[str, List[List[List[float]]]]


def validated(model: type, body: Any) -> Any:
    """The request body as `model`, or a 422 naming what is wrong."""
    try:
        return modelshim.model_validate(model, body)
    except pydantic.ValidationError as exc:
        raise HTTPException(422, jsonable_encoder(exc.errors())) from None


def registered_model(name: str, version: str) -> Any:
    """The model's ModelInfo and its run, or a 404."""
    try:
        info = mlflow.models.get_model_info(f"models:/{name}/{version}")
        return info, mlflow.get_run(info.run_id)
    except MlflowException as exc:
        if exc.error_code == "RESOURCE_DOES_NOT_EXIST":
            raise HTTPException(404, f"no model {name!r} version {version!r}") from None
        raise


def create_app(database_url: Optional[str] = None, database_type: Optional[str] = None) -> FastAPI:
    engine = create_engine(database_url or os.environ[DATABASE_URL_VAR])
    builder_type = DatabaseType(database_type or os.environ.get(DATABASE_TYPE_VAR, "postgresql"))
    registry = settings.model_registry
    if registry is not None and registry.tracking_uri:
        mlflow.set_tracking_uri(registry.tracking_uri)
    app = FastAPI(title="velkor example service")

    @app.post("/records")
    def records(body: Dict[str, Any] = Body(...)) -> Dict[str, Any]:
        request = validated(RecordsRequest, body)
        builder = DBQueryBuilderFactory.get_builder(builder_type)
        try:
            query, params = builder.build_select_query(
                request.table, request.sorting or None, request.filters or None,
                request.limit, request.offset)
        except ValueError as exc:  # a name the dialect cannot write, an unknown direction
            raise HTTPException(400, str(exc)) from None
        with engine.connect() as conn:
            rows = conn.execute(text(query), params).mappings().all()
        return {"records": jsonable_encoder([dict(row) for row in rows])}

    @app.get("/models/{name}/{version}")
    def model(name: str, version: str) -> Dict[str, Any]:
        info, run = registered_model(name, version)
        return {
            "framework": adapter.extract_framework_type_from(info).value,
            "artifact_uri": adapter._resolve_model_artifact_uri(run, info),
            "size_bytes": adapter.get_artifact_size_bytes(run, info),
        }

    @app.post("/models/{name}/{version}/outputs")
    def outputs(name: str, version: str, body: Dict[str, Any] = Body(...)) -> Dict[str, Any]:
        request = validated(OutputsRequest, body)
        info, _ = registered_model(name, version)
        samples = {method: [np.asarray(s, dtype=np.float32) for s in given]
                   for method, given in request.inputs.items()}
        try:
            computed = adapter.evaluate_model(info, samples)
        except AttributeError as exc:  # a method the model lacks
            raise HTTPException(400, str(exc)) from None
        return {"outputs": {method: [np.asarray(o).tolist() for o in values]
                            for method, values in computed.items()}}

    return app
