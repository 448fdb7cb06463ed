"""Stand-ins for the MLflow objects the adapter reads, and the helpers the
MLflow tests share. No framework is imported here."""

import importlib.util
import os
import sys
import traceback
import types
from collections import deque
from types import SimpleNamespace

import mlflow
import numpy as np

MLFLOW_MAJOR = int(mlflow.__version__.split(".")[0])
MODULE_PATH = "velkor.model_registry.methods.frameworks.mlflow"
SOURCE = "src/velkor/model_registry/methods/frameworks/mlflow.cpp"

# Inputs every framework model takes: four rows of two float32 features.
X = np.array([[0.0, 1.0], [1.0, 0.0], [2.0, 1.0], [3.0, 0.5]], dtype=np.float32)
Y = np.array([0, 0, 1, 1])


def info(flavors=None, artifact_path=None, model_uri="models:/stand-in"):
    """A ModelInfo as far as the adapter reads one."""
    return SimpleNamespace(flavors={} if flavors is None else flavors,
                           artifact_path=artifact_path, model_uri=model_uri)


def run(artifact_uri="file:///srv/mlruns/1/abc/artifacts"):
    """An MLflow run as far as the adapter reads one."""
    return SimpleNamespace(info=SimpleNamespace(artifact_uri=artifact_uri))


def tracking_uri(folder):
    """The tests' tracking store in `folder`: SQLite, or MLflow's file store
    where cryptography is missing. MLflow's SQL stores import cryptography,
    which has no free-threaded build (Python 3.13t); the file store does not,
    and MLflow opens it only when MLFLOW_ALLOW_FILE_STORE is set."""
    if importlib.util.find_spec("cryptography"):
        return f"sqlite:///{folder}/mlflow.db"
    os.environ["MLFLOW_ALLOW_FILE_STORE"] = "true"
    return (folder / "mlruns").as_uri()


def log_name(name):
    """The keyword naming a logged model: `name` from MLflow 3 on."""
    return {"name": name} if MLFLOW_MAJOR >= 3 else {"artifact_path": name}


def native_entries(exc):
    """(function name, source line) of the adapter's traceback entries,
    outermost first."""
    return [(e.name, e.lineno) for e in traceback.extract_tb(exc.__traceback__)
            if e.filename == SOURCE]


def qualified(*qualnames):
    return [f"{MODULE_PATH}.{q}" for q in qualnames]


# Stand-ins keep only their latest calls, and raise a new exception each
# time (a raised exception keeps growing its traceback), so that a leak check
# repeating a call thousands of times sees no growth of theirs.
RECENT = 16


def fresh(error):
    """A new exception like `error`, to raise."""
    return type(error)(*error.args)


class FlavourModule(types.ModuleType):
    """An `mlflow.<name>` flavour module whose load_model records its calls."""

    def __init__(self, name, result=None, error=None):
        super().__init__(f"mlflow.{name}")
        self.calls = deque(maxlen=RECENT)
        self.result = result
        self.error = error

    def load_model(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise fresh(self.error)
        return self.result


def install_flavour(monkeypatch, name, result=None, error=None):
    module = FlavourModule(name, result, error)
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return module


class Methods:
    """A model whose methods return what they are told to and record their
    arguments."""

    def __init__(self, **results):
        self.calls = deque(maxlen=RECENT)
        for name, result in results.items():
            setattr(self, name, self._method(name, result))

    def _method(self, name, result):
        def method(*args):
            self.calls.append((name, args))
            if isinstance(result, BaseException):
                raise fresh(result)
            return result(*args) if callable(result) else result

        return method


class PyFuncStandIn:
    """What the pyfunc evaluator reads of an MLflow PyFuncModel."""

    def __init__(self, python_model):
        self.python_model = python_model

    def unwrap_python_model(self):
        return self.python_model


class FakeS3:
    """A boto3 stand-in whose client answers listings from `pages`; for
    injecting faults that a real server never shows."""

    def __init__(self, pages):
        self.pages = pages

    def client(self, service, **kwargs):
        return FakeS3Client(self.pages)


class FakeS3Client:
    def __init__(self, pages):
        self.pages = pages
        self.requests = 0

    def list_objects_v2(self, **kwargs):
        self.requests += 1
        page = self.pages[self.requests - 1]
        if isinstance(page, BaseException):
            raise fresh(page)
        return page


def install_onnxruntime(mp, backend=None, **attributes):
    """An onnxruntime stand-in whose backend prepares a model as itself: for
    faults the real one never shows, and for leak checks that should count
    the adapter's allocations only."""
    module = types.ModuleType("onnxruntime")
    module.backend = backend if backend is not None else SimpleNamespace(
        prepare=lambda model, device: model)
    for name, value in {"get_device": lambda: "CPU", **attributes}.items():
        if value is not None:
            setattr(module, name, value)
    mp.setitem(sys.modules, "onnxruntime", module)


def onnx_add_model():
    """Y = X + [1, 2], with one input "X" of shape (n, 2)."""
    from onnx import TensorProto, helper

    graph = helper.make_graph(
        [helper.make_node("Add", ["X", "B"], ["Y"])],
        "add",
        [helper.make_tensor_value_info("X", TensorProto.FLOAT, [None, 2])],
        [helper.make_tensor_value_info("Y", TensorProto.FLOAT, [None, 2])],
        [helper.make_tensor("B", TensorProto.FLOAT, [2], [1.0, 2.0])],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    return model


def stored_sizes(s3, uri):
    """{key: size} of every object under an s3:// model URI, as the tests list
    them themselves (every page, slash-terminated prefix)."""
    assert uri.startswith(f"s3://{s3.bucket}/"), uri
    prefix = uri[len(f"s3://{s3.bucket}/") :].rstrip("/") + "/"
    pages = s3.client.get_paginator("list_objects_v2").paginate(Bucket=s3.bucket, Prefix=prefix)
    return {o["Key"]: o["Size"] for page in pages for o in page.get("Contents", [])}
