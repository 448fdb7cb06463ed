"""Random calls of every function of the MLflow adapter, its loaders
included, with stand-ins for the models, the flavour modules, ONNX Runtime
and PyTorch (so that random URIs never reach a real loader).

Nothing here may reach a remote endpoint or walk the disk at large: the
registry settings point at the suite's S3 server on 127.0.0.1, and a call of
get_artifact_size_bytes runs only when the URI it resolves is not a local
path, or a local path inside the test's folder (checked with the adapter's
own _resolve_model_artifact_uri, which runs before any I/O)."""

import functools
import inspect
import os
import sys
import types
from pathlib import Path
from types import SimpleNamespace
from urllib.parse import urlparse

import numpy as np
import pandas as pd
import pytest
from hypothesis import assume, given
from hypothesis import strategies as st

from fuzzcalls import any_text, calls, check_outcome, fuzz_settings, leak_checked
from fuzzcalls import native_callables, values
from leakcheck import assert_no_leak
from s3server import s3_server
from velkor.settings import MLFlowModelRegistryData, ModelRegistrySettings, settings

sys.path.append(str(Path(__file__).resolve().parent.parent / "mlflow"))
import standins  # noqa: E402
from standins import Methods, PyFuncStandIn  # noqa: E402

from velkor.model_registry.methods.frameworks import mlflow as adapter  # noqa: E402

FRAMEWORKS = ["onnx", "pytorch", "pyfunc", "sklearn", "tensorflow", "xgboost"]
STANDIN_FLAVOUR = "velkor_fuzz_standin"
BUCKET = "velkor-fuzz"

CALLABLES = native_callables(adapter)
CALLABLES.update({f"EVALUATION_FUNC_MAP[{key.value}] loader": entry[2]
                  for key, entry in adapter.EVALUATION_FUNC_MAP.items()})
CALLABLES[f"_make_loader({STANDIN_FLAVOUR!r})"] = adapter._make_loader(STANDIN_FLAVOUR)


def model():
    """A model whose methods answer with values of the kinds the adapter
    checks (and a few it refuses)."""
    return Methods(predict=lambda *a: np.zeros(2), forward=lambda *a: [1, 2],
                   transform=lambda *a: "text", run=lambda *a: [np.ones(1)],
                   proba=lambda *a: object(), fails=RuntimeError("the model failed"))


class Tensor:
    def __init__(self, array):
        self.array = array

    def detach(self):
        return self

    def numpy(self):
        return self.array


@pytest.fixture(scope="module")
def s3_bucket():
    """The S3 server with a bucket holding two small objects under models/m/."""
    import boto3

    with s3_server() as endpoint:
        data = MLFlowModelRegistryData(storage_url=endpoint, access_key_id="fuzz",
                                       secret_access_key="fuzz")
        client = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id="fuzz",
                              aws_secret_access_key="fuzz", region_name="us-east-1")
        client.create_bucket(Bucket=BUCKET)
        for key in ("models/m/MLmodel", "models/m/model.pkl"):
            client.put_object(Bucket=BUCKET, Key=key, Body=b"x" * 10)
        yield data


@pytest.fixture(scope="module")
def folder(tmp_path_factory, s3_bucket):
    """The test's folder, holding a model directory; while the module runs it
    is the working directory, the registry points at the S3 server and the
    flavour modules, ONNX Runtime and PyTorch are stand-ins."""
    root = tmp_path_factory.mktemp("mlflow-fuzz")
    (root / "model" / "sub").mkdir(parents=True)
    (root / "model" / "MLmodel").write_text("flavors: {}\n")
    (root / "model" / "sub" / "weights").write_bytes(b"\0" * 100)
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(root)
        for name in ("AWS_DEFAULT_REGION", "AWS_EC2_METADATA_DISABLED"):
            mp.setenv(name, "us-east-1" if name == "AWS_DEFAULT_REGION" else "true")
        mp.setattr(settings, "model_registry", ModelRegistrySettings(data=s3_bucket))
        for flavour in (*FRAMEWORKS, STANDIN_FLAVOUR):
            standins.install_flavour(mp, flavour, result=model())
        standins.install_onnxruntime(mp)
        torch = types.ModuleType("torch")
        torch.from_numpy = Tensor
        mp.setitem(sys.modules, "torch", torch)
        yield root


def uris(root):
    local = [root.as_uri(), (root / "model").as_uri(), str(root / "model"),
             (root / "model" / "MLmodel").as_uri()]
    s3 = [f"s3://{BUCKET}", f"s3://{BUCKET}/models/m", f"s3://{BUCKET}/models/m/", "s3://",
          "s3://missing-bucket/m", f"s3://{BUCKET}//models"]
    return st.one_of(st.sampled_from(local + s3), any_text,
                     any_text.map(lambda t: f"s3://{BUCKET}/{t}"),
                     any_text.map(lambda t: f"s3://{t}/m"))


@functools.cache  # one strategy per folder: building one is slow
def adapter_values(root):
    uri = uris(root)
    flavors = st.dictionaries(st.sampled_from([*FRAMEWORKS, "python_function", "other"]),
                              st.just({}), max_size=3)
    infos = st.builds(SimpleNamespace, flavors=st.one_of(flavors, values()),
                      artifact_path=st.one_of(uri, st.none(), values()), model_uri=uri)
    runs = st.builds(lambda u: SimpleNamespace(info=SimpleNamespace(artifact_uri=u)),
                     st.one_of(uri, values()))
    models = st.one_of(st.builds(model), st.builds(lambda: PyFuncStandIn(model())))
    samples = st.one_of(st.builds(np.array, st.lists(st.floats(), max_size=3)),
                        st.builds(lambda v: pd.DataFrame({"x": v}), st.lists(st.integers(), max_size=3)),
                        st.dictionaries(st.sampled_from(["predict", "forward", "run", "proba",
                                                         "fails", "missing"]),
                                        st.lists(st.integers(), max_size=2), max_size=3))
    method_names = st.sampled_from(["predict", "forward", "transform", "run", "proba", "fails"])
    return values(st.one_of(infos, runs, models, samples, method_names, uri))


def stays_inside(fn, args, kwargs, root):
    """Whether calling get_artifact_size_bytes this way reads nothing outside
    `root` (other functions never touch the disk)."""
    if fn is not adapter.get_artifact_size_bytes:
        return True
    try:
        bound = inspect.signature(fn).bind(*args, **kwargs)
        run, info = bound.arguments["run"], bound.arguments["model_info"]
    except (TypeError, KeyError):
        return True  # refused by argument binding
    try:
        url = urlparse(adapter._resolve_model_artifact_uri(run, info))
        scheme, path = url.scheme, url.path
    except Exception:  # noqa: BLE001 - the call fails the same way before any I/O
        return True
    if run is None or scheme != "file":
        return True
    inside = os.path.realpath(os.fsdecode(path))
    return inside == str(root) or inside.startswith(f"{root}{os.sep}")


def test_every_function_is_reached():
    assert {"get_artifact_size_bytes", "evaluate_model", "extract_framework_type_from",
            "_resolve_model_artifact_uri", "_make_loader", "_evaluate_onnx_model",
            "_evaluate_pytorch_model", "_evaluate_pyfunc_model", "_evaluate_basis_model",
            "_evaluate_tensorflow_model"} <= set(CALLABLES)
    assert len([name for name in CALLABLES if name.endswith("] loader")]) == len(FRAMEWORKS)


@pytest.mark.parametrize("name", sorted(CALLABLES))
@fuzz_settings()
@given(data=st.data())
def test_calls_return_or_raise_with_a_message(name, data, folder):
    fn = CALLABLES[name]
    args, kwargs = data.draw(calls(fn, adapter_values(folder)))
    assume(stays_inside(fn, args, kwargs, folder))
    check_outcome(fn, args, kwargs)


@pytest.mark.parametrize("name", sorted(CALLABLES))
@fuzz_settings(share=0.2)
@given(data=st.data())
def test_calls_do_not_leak(name, data, folder):
    fn = CALLABLES[name]
    args, kwargs = data.draw(calls(fn, adapter_values(folder)))
    assume(stays_inside(fn, args, kwargs, folder))
    # Object storage is left out here (a client per call fills boto3's own
    # caches): registry data of another type makes s3 URIs unsupported.
    local_only = ModelRegistrySettings(data=SimpleNamespace(storage_url="http://127.0.0.1:9"))
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(settings, "model_registry", local_only)
        leak_checked(assert_no_leak, fn, args, kwargs)
