"""No memory or references leak on the adapter's successful paths, run on
stand-in models (the error paths are checked in test_mlflow_errors.py)."""

import numpy as np
import pandas as pd
import pytest

import standins
from standins import X, FakeS3, Methods, PyFuncStandIn
from velkor.model_registry.methods.frameworks import mlflow as m
from velkor.model_registry.values import ModelFramework as F
from velkor.settings import MLFlowModelRegistryData, ModelRegistrySettings, settings

FRAME = pd.DataFrame({0: [1.0, 2.0]})  # a column 0, for the tensorflow evaluator


@pytest.fixture
def flavour(monkeypatch):
    return standins.install_flavour(monkeypatch, "velkor_standin", result=Methods(
        predict=lambda sample: np.zeros(2), as_list=lambda sample: [1.0, 2.0]))


def test_loaders(no_leak, flavour):
    no_leak(m._make_loader, "velkor_standin")
    no_leak(m._make_loader("velkor_standin"), "models:/m")
    no_leak(m._make_loader("velkor_standin"), uri="models:/m")


@pytest.mark.parametrize("artifact_path", ["m", "s3://b/k", "/abs/m"])
def test_resolve(no_leak, artifact_path):
    no_leak(m._resolve_model_artifact_uri, standins.run(), standins.info(artifact_path=artifact_path))


@pytest.mark.parametrize("flavors", [{"one": 1}, {"python_function": 1, "xgboost": 2}])
def test_detection(no_leak, flavors):
    no_leak(m.extract_framework_type_from, standins.info(flavors))


class Echo:
    """Returns its sample and keeps nothing (a kept frame copy makes pandas
    hold bookkeeping that the leak check would count)."""

    def predict(self, *args):
        return args[-1]


@pytest.mark.parametrize("sample", [X, FRAME, "text"], ids=["array", "frame", "text"])
def test_stand_in_evaluators(no_leak, sample):
    echo = Echo()
    no_leak(m._evaluate_basis_model, echo, "predict", sample)
    no_leak(m._evaluate_pyfunc_model, PyFuncStandIn(echo), "predict", sample)
    no_leak(m._evaluate_tensorflow_model, echo, "predict", sample)


def test_onnx_evaluator(no_leak, monkeypatch):
    # ONNX Runtime's own caches fill for a long while, so its stand-in serves.
    standins.install_onnxruntime(monkeypatch)
    no_leak(m._evaluate_onnx_model, Echo(), "predict", X)


def test_pytorch_evaluator(no_leak):
    pytest.importorskip("torch")
    from torch_models import TwoMethods

    model = TwoMethods()
    no_leak(m._evaluate_pytorch_model, model, "forward", X)
    no_leak(m._evaluate_pytorch_model, model, "scaled", X)


@pytest.fixture
def registry(monkeypatch):
    data = MLFlowModelRegistryData(storage_url="http://127.0.0.1:9", access_key_id="k",
                                   secret_access_key="s")
    monkeypatch.setattr(settings, "model_registry", ModelRegistrySettings(data=data))


def test_local_size(no_leak, registry, tmp_path):
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "f").write_bytes(b"abc")
    (tmp_path / "g").write_bytes(b"de")
    no_leak(m.get_artifact_size_bytes, standins.run(), standins.info(artifact_path=tmp_path.as_uri()))


def test_object_storage_size(no_leak, registry, monkeypatch):
    pages = [
        {"Contents": [{"Size": 3}, {"Size": 4}], "IsTruncated": True, "NextContinuationToken": "t"},
        {"Contents": [{"Size": 5}], "IsTruncated": False},
    ]
    monkeypatch.setattr(m, "boto3", FakeS3(pages))
    model_info = standins.info(artifact_path="s3://b/1/m")
    assert m.get_artifact_size_bytes(standins.run(), model_info) == 12
    no_leak(m.get_artifact_size_bytes, standins.run(), model_info)


def test_evaluate_model(no_leak, flavour, monkeypatch):
    monkeypatch.setitem(m.EVALUATION_FUNC_MAP, F.sklearn,
                        (False, m._evaluate_basis_model, m._make_loader("velkor_standin")))
    eager = standins.info({"sklearn": 1, "python_function": 2})
    inputs = {"predict": [X, FRAME], "as_list": (X,)}
    no_leak(m.evaluate_model, eager, inputs)
    lazy_model = PyFuncStandIn(Methods(predict=lambda context, sample: sample))
    standins.install_flavour(monkeypatch, "velkor_pyfunc", result=lazy_model)
    monkeypatch.setitem(m.EVALUATION_FUNC_MAP, F.pyfunc,
                        (True, m._evaluate_pyfunc_model, m._make_loader("velkor_pyfunc")))
    no_leak(m.evaluate_model, standins.info({"python_function": 1}), {"predict": ["a", b"b"]})
