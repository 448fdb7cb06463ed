"""Plain-Python twin of the native module
velkor.model_registry.methods.frameworks.mlflow, a baseline for
bench/import_time.py only: the same imports (the package-relative one
included), functions and table in the same order. Arguments and results are
not type-tested the way the native functions test them. Never imported by
the package."""

from pathlib import Path
from typing import Any, Callable, Dict, Final, Optional, Tuple, Union
from urllib.parse import urlparse

import boto3
import mlflow
from mlflow.pyfunc import PyFuncModel
import numpy as np
import pandas as pd
from mlflow.models.model import ModelInfo

from velkor.model_registry.methods.common import ModelInputsSample, ModelOutputsSample, is_supported_primitive_class
from velkor.model_registry.values import ModelFramework
from velkor.settings import MLFlowModelRegistryData, settings

from ..frameworks.common import has_method_names


def _make_loader(framework: "str") -> "Callable[..., Any]":
    """Lazily import ``mlflow.<framework>`` and call ``load_model``.

    mlflow 3.x 의 lazy loading 은 모듈 수준 dict literal 이 평가될 때 속성을 resolve 하므로,
    이 모듈을 로드하는 것만으로 ``mlflow.tensorflow`` 등의 import 가 강제된다.
    callable 로 감싸서 import 를 호출 시점까지 지연시킨다.
    """

    def loader(uri: "str") -> "Any":
        import importlib

        return importlib.import_module("mlflow." + framework).load_model(uri)

    return loader


def _resolve_model_artifact_uri(run: "'mlflow.ActiveRun'", model_info: "ModelInfo") -> "str":
    """ModelInfo 의 artifact_path 를 mlflow 2.x 와 3.x 에서 모두 유효한 절대 URI 로 정규화한다.

    - mlflow 2.x: artifact_path 가 run 기준 상대 경로(예: m)이므로 run 의 artifact_uri 뒤에 이어 붙인다.
    - mlflow 3.x: artifact_path 가 이미 file:// 또는 s3:// 로 시작하는 절대 URI 이다.
    """
    ap = model_info.artifact_path
    if ap and ("://" in ap or ap.startswith("/")):
        return ap
    return run.info.artifact_uri + "/" + ap


def _evaluate_pyfunc_model(
    model: "PyFuncModel", method_name: "str", sample: "Union[pd.DataFrame, np.ndarray, pd.Series, str, bytes]"
) -> "ModelOutputsSample":
    unwrapped_model = model.unwrap_python_model()
    has_method_names(unwrapped_model, [method_name])
    method = getattr(unwrapped_model, method_name)
    return method(None, sample.copy() if isinstance(sample, pd.DataFrame) else sample)


def _evaluate_basis_model(
    model: "Any", method_name: "str", sample: "Union[pd.DataFrame, np.ndarray, pd.Series, str, bytes]"
) -> "ModelOutputsSample":
    method = getattr(model, method_name)
    return method(sample.copy() if isinstance(sample, pd.DataFrame) else sample)


def _evaluate_onnx_model(
    model: "Any", method_name: "str", sample: "Union[pd.DataFrame, np.ndarray, pd.Series, str, bytes]"
) -> "ModelOutputsSample":
    from onnxruntime import backend
    from onnxruntime import get_device

    rep = backend.prepare(model, get_device())
    has_method_names(rep, [method_name])
    return getattr(rep, method_name)(sample)


def _evaluate_pytorch_model(
    model: "Any", method_name: "str", sample: "Union[pd.DataFrame, np.ndarray, pd.Series, str, bytes]"
) -> "ModelOutputsSample":
    import torch

    if method_name == "forward":
        output_sample = getattr(model, method_name)(torch.from_numpy(sample))
        return output_sample.detach().numpy()
    return getattr(model, method_name)(sample)


def _evaluate_tensorflow_model(
    model: "Any", method_name: "str", sample: "Union[pd.DataFrame, np.ndarray, pd.Series, str, bytes]"
) -> "ModelOutputsSample":
    return getattr(model, method_name)(sample)[0]


def extract_framework_type_from(model_info: "ModelInfo") -> "ModelFramework":
    """framework type 을 추출한다."""
    if len(model_info.flavors) == 1:
        return ModelFramework.pyfunc
    for framework in EVALUATION_FUNC_MAP:
        if framework in model_info.flavors:
            return framework
    raise RuntimeError(f"not found framework evaluation class: {model_info.flavors=}")


def get_artifact_size_bytes(run: "Optional[mlflow.ActiveRun]", model_info: "ModelInfo") -> "int":
    """calculate artifact byte size."""
    if run is None:
        raise ValueError("not found active run")
    if settings.model_registry is None or settings.model_registry.data is None:
        raise ValueError("There are no model registry")
    data = settings.model_registry.data
    url = urlparse(_resolve_model_artifact_uri(run, model_info))
    if url.scheme == "s3" and isinstance(data, MLFlowModelRegistryData):
        total_size = 0
        client = boto3.client(
            "s3",
            endpoint_url=data.storage_url,
            aws_access_key_id=data.access_key_id,
            aws_secret_access_key=data.secret_access_key,
        )
        # Object keys have no leading "/"; the closing "/" keeps out siblings
        # whose names merely start with the same text.
        prefix = url.path[1:] if url.path.startswith("/") else url.path
        if prefix and not prefix.endswith("/"):
            prefix += "/"
        listing = {"Bucket": url.netloc, "Prefix": prefix}
        while True:
            response = client.list_objects_v2(**listing)
            for entry in response["Contents"]:
                total_size += entry["Size"]
            if not response.get("IsTruncated"):
                return total_size
            listing["ContinuationToken"] = response["NextContinuationToken"]
    if url.scheme == "file":
        return sum(f.stat().st_size for f in Path(url.path).glob("**/*") if f.is_file())
    raise ValueError(f"unsupported url schema: {run.info.artifact_uri=}")


def evaluate_model(model_info: "ModelInfo", inputs_sample: "ModelInputsSample") -> "ModelOutputsSample":
    """runtime model verification 작업으로 evaluate (입력 샘플 추론) 를 수행한다."""
    framework = extract_framework_type_from(model_info)
    if framework not in EVALUATION_FUNC_MAP:
        raise ValueError(f"not supported framework({EVALUATION_FUNC_MAP.keys()})")
    if not isinstance(inputs_sample, dict):
        raise ValueError("inputs_sample should be a dictionary")
    lazy_verifying_method_names, evaluate_fn, load_fn = EVALUATION_FUNC_MAP[framework]
    model = load_fn(model_info.model_uri)
    if not lazy_verifying_method_names:
        has_method_names(model, list(inputs_sample.keys()))
    outputs_sample = {}
    for method_name, input_sample in inputs_sample.items():
        method_sample = []
        for sample in input_sample:
            output_sample = evaluate_fn(model, method_name, sample)
            if isinstance(output_sample, list):
                output_sample = np.array(output_sample)
            if not is_supported_primitive_class(output_sample):
                raise ValueError(
                    f"unsupported outputs_sample: {type(output_sample)}"
                    "supported type must be in pd.DataFrame, np.ndarray, pd.Series, str, bytes"
                )
            method_sample.append(output_sample)
        outputs_sample[method_name] = method_sample
    return outputs_sample


EVALUATION_FUNC_MAP = {
    ModelFramework.onnx: (True, _evaluate_onnx_model, _make_loader("onnx")),
    ModelFramework.pytorch: (False, _evaluate_pytorch_model, _make_loader("pytorch")),
    ModelFramework.pyfunc: (True, _evaluate_pyfunc_model, _make_loader("pyfunc")),
    ModelFramework.sklearn: (False, _evaluate_basis_model, _make_loader("sklearn")),
    ModelFramework.tensorflow: (False, _evaluate_tensorflow_model, _make_loader("tensorflow")),
    ModelFramework.xgboost: (False, _evaluate_basis_model, _make_loader("xgboost")),
}

__test__ = {}
