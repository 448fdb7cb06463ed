"""Real parts for the MLflow adapter's tests: an MLflow tracking store in a
temporary folder (SQLite, or the file store where cryptography is missing;
artifacts on local disk or in object storage), an
S3-compatible server (moto's) on 127.0.0.1, and small models of each
framework, each logged once per session.

Tests marked `mlflow2` also run in the MLflow 2 environment
(requirements/mlflow2.tests), where a logged model's artifact path is
relative to its run; everything else assumes the current MLflow. Framework
libraries are imported by the fixtures that need them, so that the MLflow 2
environment, which has none but scikit-learn, collects every test file.
"""

import os
from types import SimpleNamespace

# Before MLflow is imported: no usage reports, no noise from git and TensorFlow.
os.environ.setdefault("MLFLOW_DISABLE_TELEMETRY", "true")
os.environ.setdefault("DO_NOT_TRACK", "true")
os.environ.setdefault("GIT_PYTHON_REFRESH", "quiet")
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import boto3  # noqa: E402
import mlflow  # noqa: E402
import pytest  # noqa: E402

import frameworks  # noqa: E402
from s3server import s3_server  # noqa: E402
from standins import log_name, tracking_uri  # noqa: E402
from velkor.settings import MLFlowModelRegistryData, ModelRegistrySettings, settings  # noqa: E402

BUCKET = "velkor-models"
ACCESS_KEY_ID = "velkor-test-key"
SECRET_ACCESS_KEY = "velkor-test-secret"

def pytest_configure(config):
    config.addinivalue_line(
        "markers", "mlflow2: also runs in the MLflow 2 environment (requirements/mlflow2.tests)"
    )


# ---------------------------------------------------------------- MLflow store


@pytest.fixture(scope="session")
def tracking(tmp_path_factory):
    """A tracking store in a temporary folder; yields the folder."""
    root = tmp_path_factory.mktemp("mlflow")
    previous = mlflow.get_tracking_uri()
    mlflow.set_tracking_uri(tracking_uri(root))
    yield root
    mlflow.set_tracking_uri(previous)


@pytest.fixture(scope="session")
def local_experiment(tracking):
    """An experiment whose artifacts go to local disk."""
    return mlflow.create_experiment("local", artifact_location=(tracking / "artifacts").as_uri())


# ---------------------------------------------------------------- object storage

@pytest.fixture(scope="session")
def s3_endpoint():
    """An S3-compatible server on a free loopback port, for this session."""
    with s3_server() as endpoint:
        yield endpoint


@pytest.fixture(scope="session")
def s3(s3_endpoint):
    """The bucket on the server, a client for it, and the registry data that
    points at it. MLflow reaches the server through its environment."""
    with pytest.MonkeyPatch.context() as env:
        env.setenv("MLFLOW_S3_ENDPOINT_URL", s3_endpoint)
        env.setenv("AWS_ACCESS_KEY_ID", ACCESS_KEY_ID)
        env.setenv("AWS_SECRET_ACCESS_KEY", SECRET_ACCESS_KEY)
        env.setenv("AWS_DEFAULT_REGION", "us-east-1")
        client = boto3.client(
            "s3",
            endpoint_url=s3_endpoint,
            aws_access_key_id=ACCESS_KEY_ID,
            aws_secret_access_key=SECRET_ACCESS_KEY,
        )
        client.create_bucket(Bucket=BUCKET)
        yield SimpleNamespace(
            endpoint=s3_endpoint,
            bucket=BUCKET,
            client=client,
            data=MLFlowModelRegistryData(
                storage_url=s3_endpoint,
                access_key_id=ACCESS_KEY_ID,
                secret_access_key=SECRET_ACCESS_KEY,
            ),
        )


@pytest.fixture(scope="session")
def s3_experiment(tracking, s3):
    """An experiment whose artifacts go to the object-storage server."""
    return mlflow.create_experiment("s3", artifact_location=f"s3://{s3.bucket}/experiments")


# ---------------------------------------------------------------- registry settings


@pytest.fixture
def local_registry(monkeypatch):
    """A configured registry; its connection data is never used for files."""
    data = MLFlowModelRegistryData(
        storage_url="http://127.0.0.1:9", access_key_id="unused", secret_access_key="unused"
    )
    monkeypatch.setattr(settings, "model_registry", ModelRegistrySettings(data=data))
    return data


@pytest.fixture
def s3_registry(monkeypatch, s3):
    """A registry whose connection data points at the test server."""
    monkeypatch.setattr(settings, "model_registry", ModelRegistrySettings(data=s3.data))
    return s3.data


# ---------------------------------------------------------------- logged models


@pytest.fixture(scope="session")
def sklearn_logged(local_experiment):
    return frameworks.log("sklearn", local_experiment, "m")


@pytest.fixture(scope="session")
def pyfunc_logged(local_experiment):
    return frameworks.log("pyfunc", local_experiment, "p")


@pytest.fixture(scope="session")
def xgboost_logged(local_experiment):
    return frameworks.log("xgboost", local_experiment, "x")


@pytest.fixture(scope="session")
def pytorch_logged(local_experiment):
    return frameworks.log("pytorch", local_experiment, "t")


@pytest.fixture(scope="session")
def onnx_logged(local_experiment):
    return frameworks.log("onnx", local_experiment, "o")


@pytest.fixture(scope="session")
def tensorflow_logged(local_experiment):
    return frameworks.log("tensorflow", local_experiment, "k")


@pytest.fixture(scope="session")
def sklearn_logged_s3(s3_experiment):
    return frameworks.log("sklearn", s3_experiment, "m")


@pytest.fixture(scope="session")
def pyfunc_logged_s3(s3_experiment):
    return frameworks.log("pyfunc", s3_experiment, "p")


@pytest.fixture(scope="session")
def sibling_models_s3(s3_experiment):
    """Two models logged in one run as "m" and "m2": under MLflow 2 their
    objects lie under <run>/artifacts/m/ and <run>/artifacts/m2/."""
    model = frameworks.FRAMEWORKS["sklearn"].make()
    with mlflow.start_run(experiment_id=s3_experiment) as run:
        first = mlflow.sklearn.log_model(model, pip_requirements=[], **log_name("m"))
        second = mlflow.sklearn.log_model(model, pip_requirements=[], **log_name("m2"))
    return run, first, second

