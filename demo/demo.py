"""A tour of what velkor offers, one section per area.

Run it with scripts/demo.sh, which builds and installs the package first.
Each area adds a function decorated with @section; they run in order.
"""

import inspect
import sys
import textwrap
from pathlib import Path
from typing import Callable, List, Tuple

SECTIONS: List[Tuple[str, Callable[[], None]]] = []


def section(title: str) -> Callable[[Callable[[], None]], Callable[[], None]]:
    def register(body: Callable[[], None]) -> Callable[[], None]:
        SECTIONS.append((title, body))
        return body

    return register


def show(label: str, value: object) -> None:
    print(f"  {label:<34} {value}")


def call(label: str, thunk: Callable[[], object]) -> None:
    """Shows what a call returns, or the exception it raises."""
    try:
        result = thunk()
    except Exception as exc:  # the demo shows the error instead
        print(f"  {label:<34} raises {type(exc).__name__}:")
        print(textwrap.indent(textwrap.fill(str(exc), 72), "      "))
    else:
        show(label, repr(result))


@section("StrEnum (velkor.common.enum_)")
def str_enum() -> None:
    from velkor.common import enum_
    from velkor.common.enum_ import StrEnum, auto

    show("compiled module", Path(enum_.__file__).name)

    class Stage(StrEnum):
        STAGING = auto()
        PRODUCTION = auto()
        ARCHIVED = auto()

    print("\n  class Stage(StrEnum): STAGING = auto(); PRODUCTION = auto(); ARCHIVED = auto()")
    show("[m.value for m in Stage]", [m.value for m in Stage])
    show("repr(Stage.STAGING)", repr(Stage.STAGING))
    show("str(Stage.STAGING)", str(Stage.STAGING))
    show("Stage.STAGING == 'STAGING'", Stage.STAGING == "STAGING")
    show("isinstance(Stage.STAGING, str)", isinstance(Stage.STAGING, str))

    print("\n  has_value takes exactly a str:")
    call("Stage.has_value('PRODUCTION')", lambda: Stage.has_value("PRODUCTION"))
    call("Stage.has_value('production')", lambda: Stage.has_value("production"))
    call("Stage.has_value(Stage.ARCHIVED)", lambda: Stage.has_value(Stage.ARCHIVED))

    print("\n  has_value is a native function:")
    function = inspect.getattr_static(StrEnum, "has_value").__func__
    show("type", type(function))
    show("__qualname__", function.__qualname__)
    show("__module__", function.__module__)
    show("inspect.signature", inspect.signature(function))
    show("bound to Stage", inspect.signature(Stage.has_value))
    show("first line of __doc__", inspect.getdoc(function).splitlines()[0])


@section("pydantic compatibility (velkor.modelshim)")
def pydantic_compatibility() -> None:
    import json
    import tempfile

    import pydantic

    from velkor import modelshim

    show("installed pydantic", pydantic.VERSION)
    show("PYDANTIC_V2", modelshim.PYDANTIC_V2)
    show("NATIVE_FUNCTION_TYPES", modelshim.NATIVE_FUNCTION_TYPES)

    class Stage(pydantic.BaseModel):
        name: str
        replicas: int = 1

    class Deployment(pydantic.BaseModel):
        model: str
        stages: List[Stage]

    print("\n  class Stage(BaseModel): name: str; replicas: int = 1")
    print("  class Deployment(BaseModel): model: str; stages: List[Stage]")
    data = {
        "model": "churn-classifier",
        "stages": [{"name": "staging"}, {"name": "prod", "replicas": "3"}],
    }
    deployment = modelshim.model_validate(Deployment, data)
    show("model_validate(Deployment, data)", repr(deployment))
    show("model_dump(deployment)", modelshim.model_dump(deployment))
    show("model_dump(.., exclude={'stages'})", modelshim.model_dump(deployment, exclude={"stages"}))
    show("model_dump_json(deployment)", modelshim.model_dump_json(deployment))
    show("get_model_fields(Stage)", list(modelshim.get_model_fields(Stage)))
    bad = {"replicas": "x"}
    call("model_validate(Stage, {'replicas': 'x'})", lambda: modelshim.model_validate(Stage, bad))

    print("\n  model_validate_file reads UTF-8 JSON, whatever the locale:")
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "deployment.json"
        text = json.dumps({"model": "détecteur-ü", "stages": []}, ensure_ascii=False)
        path.write_text(text, encoding="utf-8")
        validate_file = modelshim.model_validate_file
        call("model_validate_file(Deployment, path)", lambda: validate_file(Deployment, path))
        broken = Path(folder) / "broken.json"
        broken.write_text('{"model": ')
        call("model_validate_file(.., broken)", lambda: validate_file(Deployment, broken))


@section("SQL builders (velkor.inference_services.sqlforge)")
def sql_builders() -> None:
    from velkor.common.schemas import DatabaseType
    from velkor.inference_services.schemas import (
        InferenceDatabaseRecordsFilter as Filter,
        InferenceDatabaseRecordsSorting as Sorting,
    )
    from velkor.inference_services.sqlforge import DBQueryBuilderFactory

    filters = [
        Filter(column_name="model_version", match_type="eq", match_value=3),
        Filter(column_name="latency_ms", match_type="gte", match_value=250),
        Filter(column_name="request", match_type="like", match_value="timeout"),
    ]
    sorting = [
        Sorting(column_name="created_at", order_type="desc"),
        Sorting(column_name="id", order_type="asc"),
    ]
    print("  filters: model_version eq 3, latency_ms gte 250, request like 'timeout'")
    print("  sorting: created_at desc, id asc; limit 50, offset 100")
    for db_type in (DatabaseType.postgresql, DatabaseType.mssql, DatabaseType.oracle, DatabaseType.tibero):
        builder = DBQueryBuilderFactory.get_builder(db_type)
        query, params = builder.build_select_query("inference_records", sorting, filters, 50, 100)
        print(f"\n  {db_type.value}: {type(builder).__name__}")
        print(textwrap.indent(textwrap.dedent(query.strip("\n")).rstrip(), "      "))
        show("parameters", params)

    print("\n  names are quoted, or for Oracle and Tibero checked, never pasted in:")
    pg = DBQueryBuilderFactory.get_builder(DatabaseType.postgresql)
    mssql = DBQueryBuilderFactory.get_builder(DatabaseType.mssql)
    oracle = DBQueryBuilderFactory.get_builder(DatabaseType.oracle)
    call('pg.quote_identifier(\'x"; DROP\')', lambda: pg.quote_identifier('x"; DROP'))
    call("mssql.quote_identifier('a]b')", lambda: mssql.quote_identifier("a]b"))
    call("oracle.quote_identifier('app.users')", lambda: oracle.quote_identifier("app.users"))
    call("oracle.quote_identifier('t; DROP')", lambda: oracle.quote_identifier("t; DROP"))

    print("\n  custom queries:")
    for query in ("SELECT * FROM t", "SELECT 'COPY t' AS text", "COPY t TO STDOUT",
                  "CREATE OR REPLACE FUNCTION f() ...", 'SELECT "a FROM t'):
        call(f"pg.validate_custom_query({query!r})", lambda q=query: pg.validate_custom_query(q))
    call("mssql.add_pagination('SELECT 1', 5, None)", lambda: mssql.add_pagination("SELECT 1", 5, None))
    call("get_builder(DatabaseType.mysql)", lambda: DBQueryBuilderFactory.get_builder(DatabaseType.mysql))


@section("MLflow adapter (velkor.model_registry.methods.frameworks.mlflow)")
def mlflow_adapter() -> None:
    import logging
    import os
    import tempfile
    import warnings

    # A quiet MLflow: no usage reports, no migration or deprecation chatter.
    os.environ.setdefault("MLFLOW_DISABLE_TELEMETRY", "true")
    os.environ.setdefault("DO_NOT_TRACK", "true")
    os.environ.setdefault("GIT_PYTHON_REFRESH", "quiet")
    warnings.filterwarnings("ignore")

    import mlflow
    import numpy as np
    from sklearn.linear_model import LogisticRegression

    for noisy in ("mlflow", "alembic"):  # after the import, which sets them up
        logging.getLogger(noisy).setLevel(logging.ERROR)

    from velkor.model_registry.methods.frameworks import mlflow as adapter
    from velkor.settings import MLFlowModelRegistryData, ModelRegistrySettings, settings

    show("compiled module", Path(adapter.__file__).name)
    show("frameworks, in detection order", [f.value for f in adapter.EVALUATION_FUNC_MAP])

    with tempfile.TemporaryDirectory(prefix="velkor-demo-") as folder:
        root = Path(folder)
        mlflow.set_tracking_uri(f"sqlite:///{root / 'mlflow.db'}")
        experiment = mlflow.create_experiment(
            "demo", artifact_location=(root / "artifacts").as_uri()
        )
        x = np.array([[0.0, 1.0], [1.0, 0.0], [2.0, 1.0], [3.0, 0.5]])
        model = LogisticRegression().fit(x, [0, 0, 1, 1])
        with mlflow.start_run(experiment_id=experiment) as run:
            major = int(mlflow.__version__.split(".")[0])
            name = {"name": "m"} if major >= 3 else {"artifact_path": "m"}
            info = mlflow.sklearn.log_model(model, pip_requirements=[], **name)
        print(f"\n  a LogisticRegression logged with MLflow {mlflow.__version__} to {root}:")
        show("flavours", sorted(info.flavors))
        show("framework", repr(adapter.extract_framework_type_from(info)))
        show("artifact URI", adapter._resolve_model_artifact_uri(run, info).replace(folder, "<tmp>"))

        print("\n  evaluate_model loads it through mlflow.sklearn and runs each sample:")
        outputs = adapter.evaluate_model(info, {"predict": [x], "predict_proba": [x[:2]]})
        show("predict", outputs["predict"][0].tolist())
        show("predict_proba (2 rows)", np.round(outputs["predict_proba"][0], 3).tolist())
        call("method 'fly'", lambda: adapter.evaluate_model(info, {"fly": [x]}))

        print("\n  get_artifact_size_bytes reads the registry settings even for local files;")
        print("  without any configured, the demo sets placeholder object-storage data:")
        if settings.model_registry is None or settings.model_registry.data is None:
            settings.model_registry = ModelRegistrySettings(
                data=MLFlowModelRegistryData(
                    storage_url="http://127.0.0.1:9000",
                    access_key_id="demo",
                    secret_access_key="demo-secret",
                )
            )
        show("settings.model_registry.data", settings.model_registry.data)
        size = adapter.get_artifact_size_bytes(run, info)
        files = [p for p in (root / "artifacts").rglob("*") if p.is_file()]
        show("artifact size (bytes)", size)
        show("the files on disk", f"{len(files)}, {sum(p.stat().st_size for p in files)} bytes")
        call("run None", lambda: adapter.get_artifact_size_bytes(None, info))


def main() -> int:
    for title, body in SECTIONS:
        print(f"\n=== {title} ===\n")
        body()
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
