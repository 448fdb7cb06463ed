# Stub of the compiled module velkor.model_registry.methods.frameworks.mlflow
# (src/velkor/model_registry/methods/frameworks/mlflow.cpp): the MLflow model
# adapter. Loaded models, framework modules and what model methods return are
# foreign objects and typed Any.
from collections.abc import Callable
from pathlib import Path as Path
from typing import Any, TypeAlias
from urllib.parse import urlparse as urlparse

import boto3 as boto3  # type: ignore[import-untyped]
import mlflow as mlflow
import mlflow.entities
import numpy as np
import pandas as pd  # type: ignore[import-untyped]
from mlflow.models.model import ModelInfo as ModelInfo
from mlflow.pyfunc import PyFuncModel as PyFuncModel
from velkor.model_registry.methods.common import (
    ModelInputsSample as ModelInputsSample,
    ModelOutputsSample as ModelOutputsSample,
    is_supported_primitive_class as is_supported_primitive_class,
)
from velkor.model_registry.methods.frameworks.common import (
    has_method_names as has_method_names,
)
from velkor.model_registry.values import ModelFramework as ModelFramework
from velkor.settings import (
    MLFlowModelRegistryData as MLFlowModelRegistryData,
    settings as settings,
)

# One input sample of a model method, as the evaluators declare it.
_Sample: TypeAlias = pd.DataFrame | np.ndarray[Any, Any] | pd.Series | str | bytes
# evaluate_fn(model, method_name, sample): the method's output for one sample.
_Evaluator: TypeAlias = Callable[[Any, str, _Sample], Any]
# load_fn(model_uri): the model, loaded through mlflow.<framework>.load_model.
_Loader: TypeAlias = Callable[[str], Any]

# A callable that imports mlflow.<framework> when called and returns its
# load_model(uri).
def _make_loader(framework: str) -> _Loader: ...

# A run as mlflow.get_run() returns it; an mlflow.ActiveRun is one too.
_Run: TypeAlias = mlflow.entities.Run

# The model's artifact URI: artifact_path when absolute (a URI with a scheme,
# as MLflow 3 writes, or a path from /), else run.info.artifact_uri + "/" +
# artifact_path (MLflow 2).
def _resolve_model_artifact_uri(run: _Run, model_info: ModelInfo) -> str: ...

# The evaluators: one method of the model called on one sample; what the
# method returns (a DataFrame, an array, ...) comes back as it is.
def _evaluate_pyfunc_model(model: PyFuncModel, method_name: str, sample: _Sample) -> Any: ...
def _evaluate_basis_model(model: Any, method_name: str, sample: _Sample) -> Any: ...
def _evaluate_onnx_model(model: Any, method_name: str, sample: _Sample) -> Any: ...
def _evaluate_pytorch_model(model: Any, method_name: str, sample: _Sample) -> Any: ...
def _evaluate_tensorflow_model(model: Any, method_name: str, sample: _Sample) -> Any: ...

# The framework of a logged model, from its flavours (RuntimeError when none
# is known).
def extract_framework_type_from(model_info: ModelInfo) -> ModelFramework: ...

# The total size in bytes of the model's artifacts, in object storage (s3://),
# served by the tracking server (mlflow-artifacts:) or on local disk (file:);
# ValueError for run None, no configured registry or another scheme.
def get_artifact_size_bytes(run: _Run | None, model_info: ModelInfo) -> int: ...

# Loads the model and runs each method on each of its samples: method name ->
# one output per sample. ValueError for an unknown framework, inputs that are
# not a dict, or an output of an unsupported type.
def evaluate_model(
    model_info: ModelInfo, inputs_sample: ModelInputsSample
) -> ModelOutputsSample: ...

# framework -> (lazy_verifying_method_names, evaluate_fn, load_fn), in
# detection order.
EVALUATION_FUNC_MAP: dict[ModelFramework, tuple[bool, _Evaluator, _Loader]]

__test__: dict[str, str]
