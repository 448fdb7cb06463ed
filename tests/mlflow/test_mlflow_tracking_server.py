"""The adapter against an `mlflow server` process, as a deployment runs it:
models of each framework logged over HTTP, a version of each registered
and read back through `models:/<name>/<version>`, with the artifacts in
object storage (moto's server) either proxied by the tracking server (its
default: clients see `mlflow-artifacts:` URIs and hold no storage
credentials) or read and written by the clients directly.

The proxied server keeps its records in PostgreSQL where the server's
environment has psycopg, the direct one in SQLite."""

import importlib.util
import os
from types import SimpleNamespace
from urllib.parse import urlparse

import mlflow
import pytest

from frameworks import FRAMEWORKS, MLFLOW2_FRAMEWORKS, assert_computes, log
from standins import MLFLOW_MAJOR, stored_sizes
from tracking_server import mlflow_server
from velkor.model_registry.methods.frameworks import mlflow as m
from velkor.settings import ModelRegistrySettings, settings

STORAGE_VARIABLES = ("MLFLOW_S3_ENDPOINT_URL", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY")

if os.environ.get("VELKOR_SERVER_PYTHON") and MLFLOW_MAJOR < 3:
    pytest.skip("the tracking server of free-threaded runs (requirements/servers.lock) is "
                "MLflow 3, not this client's MLflow 2", allow_module_level=True)


def _backend_store(mode, request, tmp_path):
    """PostgreSQL for the proxied server where its environment can reach it,
    SQLite otherwise (a database of its own either way)."""
    if mode == "proxied" and (os.environ.get("VELKOR_SERVER_PYTHON")
                              or importlib.util.find_spec("psycopg")):
        import pgserver
        from sqlalchemy import text

        server = request.getfixturevalue("postgres_server")
        with request.getfixturevalue("engine").connect() as conn:
            conn.execute(text("DROP DATABASE IF EXISTS mlflow_proxied"))
            conn.execute(text("CREATE DATABASE mlflow_proxied"))
        return pgserver.url({**server, "dbname": "mlflow_proxied"})
    return f"sqlite:///{tmp_path}/mlflow.db"


@pytest.fixture(scope="module", params=["proxied", "direct"])
def server(request, s3, tmp_path_factory):
    """A running tracking server of that mode, MLflow's tracking URI while the
    module's tests of that mode run, and an experiment on it."""
    mode = request.param
    proxied = mode == "proxied"
    backend = _backend_store(mode, request, tmp_path_factory.mktemp(f"mlflow-{mode}"))
    storage_env = {name: os.environ[name] for name in STORAGE_VARIABLES}
    with mlflow_server(backend, f"s3://{s3.bucket}/{mode}", proxied=proxied,
                       storage_env=storage_env) as url:
        previous = mlflow.get_tracking_uri()
        mlflow.set_tracking_uri(url)
        try:
            yield SimpleNamespace(mode=mode, proxied=proxied, url=url, models={},
                                  experiment=mlflow.create_experiment(f"served-{mode}"))
        finally:
            mlflow.set_tracking_uri(previous)


def served(server, framework):
    """A model of the framework logged on the server and registered, logged
    once per server: (model, models:/ URI, registered name and version)."""
    if framework not in server.models:
        logged = log(framework, server.experiment, "model")
        name = f"{framework}-{server.mode}"
        version = mlflow.register_model(logged.info.model_uri, name).version
        server.models[framework] = SimpleNamespace(model=logged.model, name=name,
                                                   version=version,
                                                   uri=f"models:/{name}/{version}")
    return server.models[framework]


@pytest.fixture
def client(server, monkeypatch, s3):
    """What a client of the server holds: storage credentials only where it
    reads the storage itself, and a registry configured in both modes (the
    size query asks for one first). Behind a proxying server the registry's
    storage settings point nowhere, since nothing may use them."""
    if server.proxied:
        for name in STORAGE_VARIABLES:
            monkeypatch.delenv(name, raising=False)
        data = type(s3.data)(storage_url="http://127.0.0.1:9", access_key_id="unused",
                             secret_access_key="unused")
    else:
        data = s3.data
    monkeypatch.setattr(settings, "model_registry", ModelRegistrySettings(data=data))
    return server


def stored_objects(s3, server, uri):
    """{path below the model's URI: size} of the objects the server's storage
    holds for it, listed with boto3."""
    if server.proxied:
        assert uri.startswith("mlflow-artifacts:/"), uri
        uri = f"s3://{s3.bucket}/{server.mode}{urlparse(uri).path}"
    prefix = uri[len(f"s3://{s3.bucket}/"):] + "/"
    return {key[len(prefix):]: size for key, size in stored_sizes(s3, uri).items()}


FRAMEWORK_PARAMS = [pytest.param(f, marks=pytest.mark.mlflow2) if f in MLFLOW2_FRAMEWORKS else f
                    for f in FRAMEWORKS]


@pytest.mark.parametrize("framework", FRAMEWORK_PARAMS)
def test_a_registered_model_is_detected_located_and_measured(client, s3, framework):
    model = served(client, framework)
    info = mlflow.models.get_model_info(model.uri)
    run = mlflow.get_run(info.run_id)
    assert m.extract_framework_type_from(info) is FRAMEWORKS[framework].member
    uri = m._resolve_model_artifact_uri(run, info)
    assert uri == mlflow.MlflowClient().get_model_version_download_uri(model.name, model.version)
    assert uri.startswith("mlflow-artifacts:/" if client.proxied else f"s3://{s3.bucket}/direct/")
    objects = stored_objects(s3, client, uri)
    assert "MLmodel" in objects
    assert m.get_artifact_size_bytes(run, info) == sum(objects.values())


@pytest.mark.parametrize("framework", FRAMEWORK_PARAMS)
def test_a_registered_model_loads_and_computes_what_it_did_when_logged(client, framework):
    model = served(client, framework)
    info = mlflow.models.get_model_info(model.uri)
    _, _, load = m.EVALUATION_FUNC_MAP[FRAMEWORKS[framework].member]
    assert load(model.uri) is not None
    inputs, expected = FRAMEWORKS[framework].expect(model.model)
    assert_computes(m.evaluate_model(info, inputs), expected)


@pytest.mark.mlflow2
@pytest.mark.parametrize("server", ["proxied"], indirect=True)
def test_proxied_sizes_take_one_listing_per_folder(client, s3, monkeypatch, tmp_path):
    import mlflow.artifacts
    from pyfunc_models import SeveralMethods
    from standins import log_name

    # A model with folders two levels deep among its artifacts.
    (tmp_path / "tables" / "2024").mkdir(parents=True)
    (tmp_path / "tables" / "2024" / "q1.csv").write_text("a,b\n1,2\n")
    (tmp_path / "tables" / "notes.txt").write_text("x" * 1500)
    with mlflow.start_run(experiment_id=client.experiment) as run:
        info = mlflow.pyfunc.log_model(python_model=SeveralMethods(), pip_requirements=[],
                                       artifacts={"tables": str(tmp_path / "tables")},
                                       **log_name("with-tables"))
    run = mlflow.get_run(run.info.run_id)
    uri = m._resolve_model_artifact_uri(run, info)
    objects = stored_objects(s3, client, uri)
    assert "artifacts/tables/2024/q1.csv" in objects
    folders = {uri} | {f"{uri}/{path.rsplit('/', depth)[0]}"
                       for path in objects for depth in range(1, path.count("/") + 1)}

    listed = []
    real = mlflow.artifacts.list_artifacts

    def list_artifacts(**kwargs):
        listed.append(kwargs["artifact_uri"])
        return real(**kwargs)

    monkeypatch.setattr(mlflow.artifacts, "list_artifacts", list_artifacts)
    assert m.get_artifact_size_bytes(run, info) == sum(objects.values())
    assert sorted(listed) == sorted(folders)
