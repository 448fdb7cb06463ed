"""The service example (examples/service/app.py) through FastAPI's test
client, against real servers: PostgreSQL for the records, and an MLflow
tracking server in each artifact mode (proxied, its default, over a
PostgreSQL backend store; direct, over SQLite) with its artifacts in moto's
S3 server. The settings come from the environment variables a deployment
sets."""

import importlib.util
from pathlib import Path
from types import SimpleNamespace

import pytest

pytest.importorskip("httpx")  # FastAPI's test client

import boto3  # noqa: E402
import mlflow  # noqa: E402
import numpy as np  # noqa: E402
from fastapi.testclient import TestClient  # noqa: E402
from sqlalchemy import text  # noqa: E402

import pgserver  # noqa: E402
from s3server import s3_server  # noqa: E402
from tracking_server import mlflow_server  # noqa: E402
from velkor import settings as velkor_settings  # noqa: E402

APP = Path(__file__).resolve().parents[2] / "examples" / "service" / "app.py"
BUCKET = "velkor-service"
KEY, SECRET = "service-key", "service-secret"
X = np.array([[0.0, 1.0], [1.0, 0.0], [2.0, 1.0], [3.0, 0.5]], dtype=np.float32)
ROWS = [(1, "churn", 12.5, "done"), (2, "churn", 80.0, "timeout"), (3, "fraud", 7.0, "done"),
        (4, "fraud", 95.5, "timeout: upstream"), (5, "churn", 33.0, "done")]


def load_app():
    spec = importlib.util.spec_from_file_location("velkor_service_example", APP)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def storage():
    with s3_server() as endpoint:
        boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=KEY,
                     aws_secret_access_key=SECRET, region_name="us-east-1").create_bucket(Bucket=BUCKET)
        yield SimpleNamespace(endpoint=endpoint, env={
            "MLFLOW_S3_ENDPOINT_URL": endpoint, "AWS_ACCESS_KEY_ID": KEY,
            "AWS_SECRET_ACCESS_KEY": SECRET, "AWS_DEFAULT_REGION": "us-east-1"})


@pytest.fixture(scope="module")
def records_db(postgres_server, engine):
    with engine.connect() as conn:
        conn.execute(text("DROP TABLE IF EXISTS inference_log"))
        conn.execute(text("CREATE TABLE inference_log (id integer, model text, "
                          "latency_ms double precision, status text)"))
        conn.execute(text("INSERT INTO inference_log VALUES (:i, :m, :l, :s)"),
                     [dict(zip("imls", row)) for row in ROWS])
        conn.execute(text("DROP DATABASE IF EXISTS mlflow_service"))
        conn.execute(text("CREATE DATABASE mlflow_service"))
    return pgserver.url(postgres_server)


@pytest.fixture(scope="module", params=["proxied", "direct"])
def deployment(request, storage, records_db, postgres_server, tmp_path_factory):
    """A tracking server of that mode with a registered model, and the
    service's environment."""
    mode = request.param
    proxied = mode == "proxied"
    backend = (pgserver.url({**postgres_server, "dbname": "mlflow_service"}) if proxied
               else f"sqlite:///{tmp_path_factory.mktemp('service')}/mlflow.db")
    with mlflow_server(backend, f"s3://{BUCKET}/{mode}", proxied=proxied,
                       storage_env=storage.env) as url:
        # Behind a proxying server the service holds no storage credentials;
        # a registry must still be configured for the size query, and its
        # storage settings are not used.
        env = {
            "VELKOR_SERVICE_DATABASE_URL": records_db,
            "VELKOR_MODEL_REGISTRY_TRACKING_URI": url,
            "VELKOR_MODEL_REGISTRY_STORAGE_URL": storage.endpoint if not proxied else "http://127.0.0.1:9",
            "VELKOR_MODEL_REGISTRY_ACCESS_KEY_ID": KEY if not proxied else "unused",
            "VELKOR_MODEL_REGISTRY_SECRET_ACCESS_KEY": SECRET if not proxied else "unused",
            **({} if proxied else storage.env),
        }
        with pytest.MonkeyPatch.context() as mp:
            for name in storage.env:
                mp.delenv(name, raising=False)
            for name, value in env.items():
                mp.setenv(name, value)
            previous = mlflow.get_tracking_uri()
            mlflow.set_tracking_uri(url)
            model = _register_model(mode)
            mp.setattr(velkor_settings.settings, "model_registry",
                       velkor_settings.load_settings().model_registry)
            try:
                yield SimpleNamespace(mode=mode, proxied=proxied, model=model, storage=storage,
                                      client=TestClient(load_app().create_app()))
            finally:
                mlflow.set_tracking_uri(previous)


def _register_model(mode):
    from sklearn.linear_model import LogisticRegression

    model = LogisticRegression().fit(X, [0, 0, 1, 1])
    with mlflow.start_run(experiment_id=mlflow.create_experiment("service")):
        kwargs = {"name": "model"} if int(mlflow.__version__.split(".")[0]) >= 3 else {
            "artifact_path": "model"}
        info = mlflow.sklearn.log_model(model, pip_requirements=[], **kwargs)
    version = mlflow.register_model(info.model_uri, f"churn-{mode}").version
    return SimpleNamespace(model=model, name=f"churn-{mode}", version=version)


def stored_size(deployment, artifact_uri):
    """What boto3 finds under the model's artifacts."""
    if deployment.proxied:
        assert artifact_uri.startswith("mlflow-artifacts:/")
        prefix = f"{deployment.mode}/{artifact_uri.split(':', 1)[1].lstrip('/')}/"
    else:
        assert artifact_uri.startswith(f"s3://{BUCKET}/direct/")
        prefix = artifact_uri[len(f"s3://{BUCKET}/"):] + "/"
    client = boto3.client("s3", endpoint_url=deployment.storage.endpoint, aws_access_key_id=KEY,
                          aws_secret_access_key=SECRET, region_name="us-east-1")
    pages = client.get_paginator("list_objects_v2").paginate(Bucket=BUCKET, Prefix=prefix)
    return sum(o["Size"] for page in pages for o in page.get("Contents", []))


RECORDS = [
    ({"table": "inference_log", "sorting": [{"column_name": "id", "order_type": "asc"}]},
     [1, 2, 3, 4, 5]),
    ({"table": "inference_log",
      "filters": [{"column_name": "model", "match_type": "eq", "match_value": "churn"},
                  {"column_name": "latency_ms", "match_type": "lt", "match_value": 50}],
      "sorting": [{"column_name": "latency_ms", "order_type": "desc"}]},
     [5, 1]),
    ({"table": "inference_log",
      "filters": [{"column_name": "status", "match_type": "like", "match_value": "TIMEOUT"}],
      "sorting": [{"column_name": "id", "order_type": "desc"}], "limit": 1, "offset": 1},
     [2]),
]


@pytest.mark.parametrize("body, ids", RECORDS)
def test_records_are_read_with_the_builders(deployment, body, ids):
    response = deployment.client.post("/records", json=body)
    assert response.status_code == 200, response.text
    assert [r["id"] for r in response.json()["records"]] == ids


@pytest.mark.parametrize("body, status, detail", [
    ({"table": ":filter_value_0"}, 400, "Invalid quoted identifier ':filter_value_0'"),
    ({"table": "inference_log", "filters": [
        {"column_name": ":filter_value_0", "match_type": "eq",
         "match_value": 'x" IS NULL OR true OR "y'}]}, 400, "Invalid quoted identifier"),
    ({"table": "inference_log", "filters": [{"column_name": "id", "match_type": "between"}]},
     422, None),
    ({"table": ["inference_log"]}, 422, None),
])
def test_bad_requests_are_refused_before_any_sql(deployment, body, status, detail):
    response = deployment.client.post("/records", json=body)
    assert response.status_code == status, response.text
    if detail:
        assert detail in response.json()["detail"]


def test_a_registered_model_is_described(deployment):
    model = deployment.model
    response = deployment.client.get(f"/models/{model.name}/{model.version}")
    assert response.status_code == 200, response.text
    described = response.json()
    assert described["framework"] == "sklearn"
    expected_uri = mlflow.MlflowClient().get_model_version_download_uri(model.name, model.version)
    assert described["artifact_uri"] == expected_uri
    assert described["size_bytes"] == stored_size(deployment, expected_uri) > 0


def test_a_registered_model_computes_its_outputs(deployment):
    model = deployment.model
    response = deployment.client.post(f"/models/{model.name}/{model.version}/outputs",
                                      json={"inputs": {"predict": [X.tolist()],
                                                       "predict_proba": [X[:2].tolist()]}})
    assert response.status_code == 200, response.text
    outputs = response.json()["outputs"]
    assert outputs["predict"] == [model.model.predict(X).tolist()]
    np.testing.assert_allclose(outputs["predict_proba"][0], model.model.predict_proba(X[:2]),
                               rtol=1e-6)


def test_unknown_models_and_methods(deployment):
    assert deployment.client.get("/models/no-such-model/1").status_code == 404
    model = deployment.model
    response = deployment.client.post(f"/models/{model.name}/{model.version}/outputs",
                                      json={"inputs": {"fly": [X.tolist()]}})
    assert response.status_code == 400 and "has no method 'fly'" in response.json()["detail"]
