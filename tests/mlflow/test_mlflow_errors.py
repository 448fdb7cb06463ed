"""Every way a call of the adapter can fail: the exception and message, the
traceback entries of the adapter's functions (each at a failing statement),
and no memory or reference leaked when the failure repeats.

Faults are injected through stand-ins and rebound module globals (the module
reads them at each call), never by changing the adapter."""

import re
import sys
import types
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import standins
from standins import SOURCE, X, FakeS3, Methods, PyFuncStandIn, fresh, native_entries, qualified
from velkor.model_registry.methods.frameworks import mlflow as m
from velkor.model_registry.methods.frameworks.common import has_method_names
from velkor.model_registry.values import ModelFramework as F
from velkor.settings import MLFlowModelRegistryData, ModelRegistrySettings, settings

R = "_resolve_model_artifact_uri"
E = "extract_framework_type_from"
G = "get_artifact_size_bytes"
GEN = "get_artifact_size_bytes.<locals>.genexpr"
V = "evaluate_model"
L = "_make_loader.<locals>.loader"
P, B, O, T, K = (
    "_evaluate_pyfunc_model",
    "_evaluate_basis_model",
    "_evaluate_onnx_model",
    "_evaluate_pytorch_model",
    "_evaluate_tensorflow_model",
)


class Boom(Exception):
    pass


def boom(*args, **kwargs):
    raise Boom("boom")


class BadBool:
    def __bool__(self):
        raise Boom("no truth value")


class BadRepr:
    def __repr__(self):
        raise Boom("no repr")


class BadClass:
    """isinstance() fails on it: reading __class__ raises."""

    @property
    def __class__(self):
        raise Boom("no class")


class Failing:
    """Iterable that yields `good` items, then raises."""

    def __init__(self, *good):
        self.good = good

    def __iter__(self):
        yield from self.good
        raise Boom("iteration failed")


class Yields:
    """Iterable (not a list or tuple) of the given items."""

    def __init__(self, *items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


def flaky(name, value, every):
    """An object whose attribute `name` gives `value` but raises on every
    `every`-th read: a call that reads it `every` times fails the same way
    each time."""
    reads = [0]

    def get(self):
        reads[0] += 1
        if reads[0] % every == 0:
            raise Boom(f"read {reads[0]} of {name}")
        return value

    return type("Flaky", (), {name: property(get)})()


def data(**fields):
    return MLFlowModelRegistryData(**{"storage_url": "http://127.0.0.1:9", "access_key_id": "k",
                                      "secret_access_key": "s", **fields})


def configure(mp, registry_data=None):
    mp.setattr(settings, "model_registry", ModelRegistrySettings(data=registry_data or data()))


def parsed(mp, **fields):
    """urlparse, rebound to give these fields."""
    mp.setattr(m, "urlparse", lambda uri: SimpleNamespace(**fields))


CASES = []


def raised_by(fn, *args):
    """The message of what the interpreter raises for fn(*args): texts of the
    interpreter itself differ between versions."""
    try:
        fn(*args)
    except Exception as exc:
        return str(exc)
    raise AssertionError(f"{fn} raised nothing")


def case(expect, match, *entries, at_def=False):
    """Registers a setup(monkeypatch) -> (fn, *args) whose call raises
    `expect` matching `match`, with the adapter's traceback entries `entries`
    (outermost first); `at_def` when the innermost is the result test."""

    def register(setup):
        CASES.append(pytest.param(setup, expect, match, entries, at_def, id=setup.__name__))
        return setup

    return register


# ---------------------------------------------------------------- _resolve_model_artifact_uri


@case(AttributeError, "no attribute 'artifact_path'", R)
def resolve_without_artifact_path(mp):
    return m._resolve_model_artifact_uri, standins.run(), object()


@case(Boom, "no truth value", R)
def resolve_path_without_truth(mp):
    return m._resolve_model_artifact_uri, standins.run(), standins.info(artifact_path=BadBool())


@case(TypeError, re.escape(raised_by(lambda: "m" in 5)), R)
def resolve_path_not_a_container(mp):
    return m._resolve_model_artifact_uri, standins.run(), standins.info(artifact_path=5)


@case(AttributeError, "'list' object has no attribute 'startswith'", R)
def resolve_path_without_startswith(mp):
    return m._resolve_model_artifact_uri, standins.run(), standins.info(artifact_path=["m"])


class OddPath:
    def __contains__(self, item):
        return False

    def startswith(self, prefix):
        return BadBool()


@case(Boom, "no truth value", R)
def resolve_startswith_without_truth(mp):
    return m._resolve_model_artifact_uri, standins.run(), standins.info(artifact_path=OddPath())


@case(AttributeError, "'NoneType' object has no attribute 'info'", R)
def resolve_relative_without_run(mp):
    return m._resolve_model_artifact_uri, None, standins.info(artifact_path="m")


@case(AttributeError, "no attribute 'artifact_uri'", R)
def resolve_run_without_root(mp):
    return m._resolve_model_artifact_uri, SimpleNamespace(info=1), standins.info(artifact_path="m")


@case(TypeError, r"unsupported operand type\(s\) for \+: 'int' and 'str'", R)
def resolve_root_not_text(mp):
    return m._resolve_model_artifact_uri, standins.run(5), standins.info(artifact_path="m")


@case(TypeError, r'can only concatenate str \(not "NoneType"\) to str', R)
def resolve_path_none(mp):
    return m._resolve_model_artifact_uri, standins.run(), standins.info(artifact_path=None)


class Text(str):
    pass


@case(TypeError, "^Expected str, got Text$", R, at_def=True)
def resolve_result_not_exactly_str(mp):
    return m._resolve_model_artifact_uri, None, standins.info(artifact_path=Text("/abs"))


# ---------------------------------------------------------------- extract_framework_type_from


@case(AttributeError, "no attribute 'flavors'", E)
def extract_without_flavors(mp):
    return m.extract_framework_type_from, object()


@case(TypeError, "object of type 'int' has no len()", E)
def extract_flavors_without_length(mp):
    return m.extract_framework_type_from, standins.info(5)


@case(NameError, "^name 'ModelFramework' is not defined$", E)
def extract_without_the_enumeration(mp):
    mp.delattr(m, "ModelFramework")
    return m.extract_framework_type_from, standins.info({"one": 1})


@case(AttributeError, "no attribute 'pyfunc'", E)
def extract_enumeration_without_pyfunc(mp):
    mp.setattr(m, "ModelFramework", object())
    return m.extract_framework_type_from, standins.info({"one": 1})


@case(NameError, "^name 'EVALUATION_FUNC_MAP' is not defined$", E)
def extract_without_the_table(mp):
    mp.delattr(m, "EVALUATION_FUNC_MAP")
    return m.extract_framework_type_from, standins.info({"a": 1, "b": 2})


@case(TypeError, "'int' object is not iterable", E)
def extract_table_not_iterable(mp):
    mp.setattr(m, "EVALUATION_FUNC_MAP", 5)
    return m.extract_framework_type_from, standins.info({"a": 1, "b": 2})


@case(Boom, "iteration failed", E)
def extract_table_iteration_fails(mp):
    mp.setattr(m, "EVALUATION_FUNC_MAP", Failing("x"))
    return m.extract_framework_type_from, standins.info({"a": 1, "b": 2})


@case(Boom, "read 2 of flavors", E)
def extract_flavors_reread_fails(mp):
    return m.extract_framework_type_from, flaky("flavors", {"a": 1, "b": 2}, 2)


@case(Boom, "read 8 of flavors", E)
def extract_flavors_read_for_the_message_fails(mp):
    return m.extract_framework_type_from, flaky("flavors", {"a": 1, "b": 2}, 8)


class BadFlavors:
    def __len__(self):
        return 2

    def __contains__(self, key):
        raise Boom("no membership")


@case(Boom, "no membership", E)
def extract_membership_fails(mp):
    return m.extract_framework_type_from, standins.info(BadFlavors())


class UnshowableFlavors(dict):
    def __repr__(self):
        raise Boom("no repr")


@case(Boom, "no repr", E)
def extract_flavors_without_repr(mp):
    return m.extract_framework_type_from, standins.info(UnshowableFlavors(a=1, b=2))


@case(RuntimeError, r"^not found framework evaluation class: model_info.flavors=\{'a': 1, 'b': 2\}$", E)
def extract_no_known_flavour(mp):
    return m.extract_framework_type_from, standins.info({"a": 1, "b": 2})


# ---------------------------------------------------------------- loaders


@case(ModuleNotFoundError, "No module named 'mlflow.no_such_flavour'", L)
def loader_without_flavour(mp):
    return m._make_loader("no_such_flavour"), "models:/m"


@case(ImportError, "importlib", L)
def loader_without_importlib(mp):
    mp.setitem(sys.modules, "importlib", None)
    return m._make_loader("velkor_standin"), "models:/m"


@case(AttributeError, "has no attribute 'load_model'", L)
def loader_flavour_without_load_model(mp):
    mp.setitem(sys.modules, "mlflow.velkor_bare", types.ModuleType("mlflow.velkor_bare"))
    return m._make_loader("velkor_bare"), "models:/m"


@case(Boom, "boom", L)
def loader_load_fails(mp):
    standins.install_flavour(mp, "velkor_standin", error=Boom("boom"))
    return m._make_loader("velkor_standin"), "models:/m"


@case(TypeError, "^Argument 'framework' has incorrect type", at_def=False)
def make_loader_not_str(mp):
    return m._make_loader, b"onnx"


# ---------------------------------------------------------------- evaluators

class UncopiableFrame(pd.DataFrame):
    def copy(self, *args, **kwargs):
        raise Boom("no copy")


@case(AttributeError, "no attribute 'unwrap_python_model'", P)
def pyfunc_without_unwrap(mp):
    return m._evaluate_pyfunc_model, object(), "predict", X


@case(NameError, "name 'has_method_names' is not defined", P)
def pyfunc_without_verifier(mp):
    mp.delattr(m, "has_method_names")
    return m._evaluate_pyfunc_model, PyFuncStandIn(Methods(predict=1)), "predict", X


@case(AttributeError, "'Methods' object has no method 'missing'", P)
def pyfunc_missing_method(mp):
    return m._evaluate_pyfunc_model, PyFuncStandIn(Methods()), "missing", X


@case(AttributeError, "'Methods' object has no attribute 'missing'", P)
def pyfunc_missing_method_passing_verification(mp):
    mp.setattr(m, "has_method_names", lambda obj, names: None)
    return m._evaluate_pyfunc_model, PyFuncStandIn(Methods()), "missing", X


@case(NameError, "name 'pd' is not defined", P)
def pyfunc_without_pandas(mp):
    mp.delattr(m, "pd")
    return m._evaluate_pyfunc_model, PyFuncStandIn(Methods(predict=1)), "predict", X


@case(AttributeError, "no attribute 'DataFrame'", P)
def pyfunc_pandas_without_frames(mp):
    mp.setattr(m, "pd", object())
    return m._evaluate_pyfunc_model, PyFuncStandIn(Methods(predict=1)), "predict", X


@case(TypeError, "isinstance", P)
def pyfunc_frame_type_not_a_type(mp):
    mp.setattr(m, "pd", SimpleNamespace(DataFrame=5))
    return m._evaluate_pyfunc_model, PyFuncStandIn(Methods(predict=1)), "predict", X


@case(Boom, "no copy", P)
def pyfunc_frame_copy_fails(mp):
    sample = UncopiableFrame({"a": [1]})
    return m._evaluate_pyfunc_model, PyFuncStandIn(Methods(predict=1)), "predict", sample


@case(Boom, "boom", P)
def pyfunc_method_fails(mp):
    return m._evaluate_pyfunc_model, PyFuncStandIn(Methods(predict=Boom("boom"))), "predict", X


@case(AttributeError, "'Methods' object has no attribute 'missing'", B)
def basis_missing_method(mp):
    return m._evaluate_basis_model, Methods(), "missing", X


@case(NameError, "name 'pd' is not defined", B)
def basis_without_pandas(mp):
    mp.delattr(m, "pd")
    return m._evaluate_basis_model, Methods(predict=1), "predict", X


@case(Boom, "boom", B)
def basis_method_fails(mp):
    return m._evaluate_basis_model, Methods(predict=Boom("boom")), "predict", X


@case(ImportError, "onnxruntime", O)
def onnx_without_onnxruntime(mp):
    mp.setitem(sys.modules, "onnxruntime", None)
    return m._evaluate_onnx_model, Methods(run=1), "run", X


@case(ImportError, "^cannot import name 'get_device'$", O)
def onnx_without_get_device(mp):
    standins.install_onnxruntime(mp, get_device=None)
    return m._evaluate_onnx_model, Methods(run=1), "run", X


@case(AttributeError, "no attribute 'prepare'", O)
def onnx_backend_without_prepare(mp):
    standins.install_onnxruntime(mp, backend=SimpleNamespace())
    return m._evaluate_onnx_model, Methods(run=1), "run", X


@case(Boom, "boom", O)
def onnx_get_device_fails(mp):
    standins.install_onnxruntime(mp, get_device=boom)
    return m._evaluate_onnx_model, Methods(run=1), "run", X


@case(Boom, "boom", O)
def onnx_prepare_fails(mp):
    standins.install_onnxruntime(mp, backend=SimpleNamespace(prepare=boom))
    return m._evaluate_onnx_model, Methods(run=1), "run", X


@case(AttributeError, "'Methods' object has no method 'run'", O)
def onnx_missing_method(mp):
    standins.install_onnxruntime(mp)
    return m._evaluate_onnx_model, Methods(), "run", X


@case(AttributeError, "'Methods' object has no attribute 'run'", O)
def onnx_missing_method_passing_verification(mp):
    standins.install_onnxruntime(mp)
    mp.setattr(m, "has_method_names", lambda obj, names: None)
    return m._evaluate_onnx_model, Methods(), "run", X


@case(Boom, "boom", O)
def onnx_method_fails(mp):
    standins.install_onnxruntime(mp)
    return m._evaluate_onnx_model, Methods(run=Boom("boom")), "run", X


@case(ImportError, "torch", T)
def pytorch_without_torch(mp):
    mp.setitem(sys.modules, "torch", None)
    return m._evaluate_pytorch_model, Methods(forward=1), "forward", X


@case(AttributeError, "'Methods' object has no attribute 'forward'", T)
def pytorch_missing_forward(mp):
    pytest.importorskip("torch")
    return m._evaluate_pytorch_model, Methods(), "forward", X


@case(Boom, "boom", T)
def pytorch_other_method_fails(mp):
    pytest.importorskip("torch")
    return m._evaluate_pytorch_model, Methods(scaled=Boom("boom")), "scaled", X


@case(TypeError, "expected np.ndarray", T)
def pytorch_forward_sample_not_an_array(mp):
    pytest.importorskip("torch")
    return m._evaluate_pytorch_model, Methods(forward=1), "forward", [1.0]


@case(Boom, "boom", T)
def pytorch_forward_fails(mp):
    pytest.importorskip("torch")
    return m._evaluate_pytorch_model, Methods(forward=Boom("boom")), "forward", X


@case(AttributeError, "'int' object has no attribute 'detach'", T)
def pytorch_forward_result_without_detach(mp):
    pytest.importorskip("torch")
    return m._evaluate_pytorch_model, Methods(forward=5), "forward", X


@case(AttributeError, "'int' object has no attribute 'numpy'", T)
def pytorch_detached_without_numpy(mp):
    pytest.importorskip("torch")
    result = SimpleNamespace(detach=lambda: 5)
    return m._evaluate_pytorch_model, Methods(forward=result), "forward", X


@case(AttributeError, "'Methods' object has no attribute 'predict'", K)
def tensorflow_missing_method(mp):
    return m._evaluate_tensorflow_model, Methods(), "predict", X


@case(Boom, "boom", K)
def tensorflow_method_fails(mp):
    return m._evaluate_tensorflow_model, Methods(predict=Boom("boom")), "predict", X


@case(IndexError, "out of range", K)
def tensorflow_result_empty(mp):
    return m._evaluate_tensorflow_model, Methods(predict=[]), "predict", X


# ---------------------------------------------------------------- get_artifact_size_bytes

FILE = standins.info(artifact_path="file:///srv/velkor/none")
S3 = standins.info(artifact_path="s3://bucket/1/m")


@case(ValueError, "^not found active run$", G)
def size_without_run(mp):
    return m.get_artifact_size_bytes, None, FILE


@case(NameError, "name 'settings' is not defined", G)
def size_without_settings(mp):
    mp.delattr(m, "settings")
    return m.get_artifact_size_bytes, standins.run(), FILE


@case(AttributeError, "no attribute 'model_registry'", G)
def size_settings_without_registry(mp):
    mp.setattr(m, "settings", object())
    return m.get_artifact_size_bytes, standins.run(), FILE


@case(ValueError, "^There are no model registry$", G)
def size_no_registry(mp):
    mp.setattr(m, "settings", SimpleNamespace(model_registry=None))
    return m.get_artifact_size_bytes, standins.run(), FILE


@case(Boom, "read 2 of model_registry", G)
def size_registry_reread_fails(mp):
    registry = ModelRegistrySettings(data=data())
    mp.setattr(m, "settings", flaky("model_registry", registry, 2))
    return m.get_artifact_size_bytes, standins.run(), FILE


@case(AttributeError, "no attribute 'data'", G)
def size_registry_without_data(mp):
    mp.setattr(m, "settings", SimpleNamespace(model_registry=object()))
    return m.get_artifact_size_bytes, standins.run(), FILE


@case(ValueError, "^There are no model registry$", G)
def size_no_registry_data(mp):
    mp.setattr(m, "settings", SimpleNamespace(model_registry=ModelRegistrySettings(data=None)))
    return m.get_artifact_size_bytes, standins.run(), FILE


@case(Boom, "read 3 of model_registry", G)
def size_registry_third_read_fails(mp):
    registry = ModelRegistrySettings(data=data())
    mp.setattr(m, "settings", flaky("model_registry", registry, 3))
    return m.get_artifact_size_bytes, standins.run(), FILE


@case(Boom, "read 2 of data", G)
def size_data_reread_fails(mp):
    mp.setattr(m, "settings", SimpleNamespace(model_registry=flaky("data", data(), 2)))
    return m.get_artifact_size_bytes, standins.run(), FILE


@case(NameError, "name 'urlparse' is not defined", G)
def size_without_urlparse(mp):
    configure(mp)
    mp.delattr(m, "urlparse")
    return m.get_artifact_size_bytes, standins.run(), FILE


@case(NameError, "name '_resolve_model_artifact_uri' is not defined", G)
def size_without_resolver(mp):
    configure(mp)
    mp.delattr(m, "_resolve_model_artifact_uri")
    return m.get_artifact_size_bytes, standins.run(), FILE


@case(TypeError, "can only concatenate str", G, R)
def size_resolving_fails(mp):
    configure(mp)
    return m.get_artifact_size_bytes, standins.run(), standins.info(artifact_path=None)


@case(Boom, "boom", G)
def size_urlparse_fails(mp):
    configure(mp)
    mp.setattr(m, "urlparse", boom)
    return m.get_artifact_size_bytes, standins.run(), FILE


@case(AttributeError, "no attribute 'scheme'", G)
def size_url_without_scheme(mp):
    configure(mp)
    parsed(mp)
    return m.get_artifact_size_bytes, standins.run(), FILE


class BadEq:
    def __init__(self, equal_to=()):
        self.equal_to = equal_to

    def __eq__(self, other):
        if other in self.equal_to:
            return True
        raise Boom(f"no comparison with {other!r}")

    __hash__ = None


@case(Boom, "no comparison with 's3'", G)
def size_scheme_comparison_fails(mp):
    configure(mp)
    parsed(mp, scheme=BadEq())
    return m.get_artifact_size_bytes, standins.run(), FILE


@case(NameError, "name 'MLFlowModelRegistryData' is not defined", G)
def size_without_data_class(mp):
    configure(mp)
    mp.delattr(m, "MLFlowModelRegistryData")
    return m.get_artifact_size_bytes, standins.run(), S3


@case(TypeError, "isinstance", G)
def size_data_class_not_a_type(mp):
    configure(mp)
    mp.setattr(m, "MLFlowModelRegistryData", 5)
    return m.get_artifact_size_bytes, standins.run(), S3


@case(Boom, "read 2 of scheme", G)
def size_scheme_reread_fails(mp):
    configure(mp)
    mp.setattr(m, "urlparse", lambda uri: flaky("scheme", "gs", 2))
    return m.get_artifact_size_bytes, standins.run(), FILE


class Unequal:
    """A scheme unequal to the given texts, which fails to compare with any
    other."""

    def __init__(self, *unequal):
        self.unequal = unequal

    def __eq__(self, other):
        if other in self.unequal:
            return False
        raise Boom(f"no comparison with {other!r}")

    __hash__ = None


@case(Boom, "no comparison with 'file'", G)
def size_file_comparison_fails(mp):
    configure(mp)
    parsed(mp, scheme=Unequal("s3"))
    return m.get_artifact_size_bytes, standins.run(), FILE


@case(AttributeError, "'object' object has no attribute 'info'", G)
def size_unsupported_without_run_info(mp):
    configure(mp)
    return m.get_artifact_size_bytes, object(), standins.info(artifact_path="gs://b/m")


@case(AttributeError, "no attribute 'artifact_uri'", G)
def size_unsupported_without_run_root(mp):
    configure(mp)
    return m.get_artifact_size_bytes, SimpleNamespace(info=1), standins.info(artifact_path="gs://b/m")


@case(Boom, "no repr", G)
def size_unsupported_root_without_repr(mp):
    configure(mp)
    return m.get_artifact_size_bytes, standins.run(BadRepr()), standins.info(artifact_path="gs://b/m")


@case(ValueError, r"^unsupported url schema: run.info.artifact_uri='gs://b/1'$", G)
def size_unsupported_scheme(mp):
    configure(mp)
    return m.get_artifact_size_bytes, standins.run("gs://b/1"), standins.info(artifact_path="m")


# object storage, through a boto3 stand-in


def s3_pages(mp, *pages, registry_data=None, **url):
    configure(mp, registry_data)
    fake = FakeS3(list(pages))
    mp.setattr(m, "boto3", fake)
    if url:
        parsed(mp, scheme="s3", **url)
    return fake


@case(NameError, "name 'boto3' is not defined", G)
def s3_without_boto3(mp):
    configure(mp)
    mp.delattr(m, "boto3")
    return m.get_artifact_size_bytes, standins.run(), S3


@case(AttributeError, "no attribute 'client'", G)
def s3_boto3_without_client(mp):
    configure(mp)
    mp.setattr(m, "boto3", object())
    return m.get_artifact_size_bytes, standins.run(), S3


@case(AttributeError, "no attribute 'storage_url'", G)
def s3_data_without_endpoint(mp):
    s3_pages(mp, {})
    mp.setattr(m, "MLFlowModelRegistryData", SimpleNamespace)
    mp.setattr(settings, "model_registry", ModelRegistrySettings(data=SimpleNamespace()))
    return m.get_artifact_size_bytes, standins.run(), S3


@case(Boom, "boom", G)
def s3_client_fails(mp):
    configure(mp)
    mp.setattr(m, "boto3", SimpleNamespace(client=boom))
    return m.get_artifact_size_bytes, standins.run(), S3


@case(AttributeError, "no attribute 'list_objects_v2'", G)
def s3_client_without_listing(mp):
    configure(mp)
    mp.setattr(m, "boto3", SimpleNamespace(client=lambda *a, **k: object()))
    return m.get_artifact_size_bytes, standins.run(), S3


@case(AttributeError, "no attribute 'netloc'", G)
def s3_url_without_netloc(mp):
    s3_pages(mp, {}, path="/m")
    return m.get_artifact_size_bytes, standins.run(), S3


@case(AttributeError, "no attribute 'path'", G)
def s3_url_without_path(mp):
    s3_pages(mp, {}, netloc="b")
    return m.get_artifact_size_bytes, standins.run(), S3


@case(AttributeError, "'int' object has no attribute 'startswith'", G)
def s3_path_without_startswith(mp):
    s3_pages(mp, {}, netloc="b", path=5)
    return m.get_artifact_size_bytes, standins.run(), S3


class PathParts:
    """A URL path whose answers are given: startswith(), what slicing gives,
    and so on down the prefix rules."""

    def __init__(self, starts, rest=None):
        self.starts, self.rest = starts, rest

    def startswith(self, prefix):
        return self.starts

    def __getitem__(self, index):
        if self.rest is None:
            raise Boom("no slicing")
        return self.rest


class PrefixParts:
    def __init__(self, truth=True, ends=None, add=False):
        self.truth, self.ends, self.add = truth, ends, add

    def __bool__(self):
        if self.truth is None:
            raise Boom("no truth value")
        return self.truth

    def __getattr__(self, name):
        if name == "endswith" and self.ends is not None:
            return lambda suffix: self.ends
        raise AttributeError(name)


@case(Boom, "no truth value", G)
def s3_startswith_without_truth(mp):
    s3_pages(mp, {}, netloc="b", path=PathParts(BadBool()))
    return m.get_artifact_size_bytes, standins.run(), S3


@case(Boom, "no slicing", G)
def s3_path_without_slicing(mp):
    s3_pages(mp, {}, netloc="b", path=PathParts(True))
    return m.get_artifact_size_bytes, standins.run(), S3


@case(Boom, "no truth value", G)
def s3_prefix_without_truth(mp):
    s3_pages(mp, {}, netloc="b", path=PathParts(True, PrefixParts(truth=None)))
    return m.get_artifact_size_bytes, standins.run(), S3


@case(AttributeError, "endswith", G)
def s3_prefix_without_endswith(mp):
    s3_pages(mp, {}, netloc="b", path=PathParts(True, PrefixParts()))
    return m.get_artifact_size_bytes, standins.run(), S3


@case(Boom, "no truth value", G)
def s3_endswith_without_truth(mp):
    s3_pages(mp, {}, netloc="b", path=PathParts(True, PrefixParts(ends=BadBool())))
    return m.get_artifact_size_bytes, standins.run(), S3


@case(TypeError, r"unsupported operand type\(s\) for \+: 'PrefixParts' and 'str'", G)
def s3_prefix_without_addition(mp):
    s3_pages(mp, {}, netloc="b", path=PathParts(True, PrefixParts(ends=False)))
    return m.get_artifact_size_bytes, standins.run(), S3


@case(Boom, "listing failed", G)
def s3_listing_fails(mp):
    s3_pages(mp, Boom("listing failed"))
    return m.get_artifact_size_bytes, standins.run(), S3


@case(KeyError, "'Contents'", G)
def s3_listing_without_contents(mp):
    s3_pages(mp, {"KeyCount": 0})
    return m.get_artifact_size_bytes, standins.run(), S3


@case(TypeError, "'int' object is not iterable", G)
def s3_contents_not_iterable(mp):
    s3_pages(mp, {"Contents": 5})
    return m.get_artifact_size_bytes, standins.run(), S3


@case(Boom, "iteration failed", G)
def s3_contents_iteration_fails(mp):
    s3_pages(mp, {"Contents": Failing({"Size": 1})})
    return m.get_artifact_size_bytes, standins.run(), S3


@case(KeyError, "'Size'", G)
def s3_entry_without_size(mp):
    s3_pages(mp, {"Contents": [{"Key": "1/m/a"}]})
    return m.get_artifact_size_bytes, standins.run(), S3


@case(TypeError, r"unsupported operand type\(s\) for \+=: 'int' and 'str'", G)
def s3_size_not_a_number(mp):
    s3_pages(mp, {"Contents": [{"Size": "3"}]})
    return m.get_artifact_size_bytes, standins.run(), S3


class Page:
    """A listing response without dict's get()."""

    def __getitem__(self, key):
        return []


@case(AttributeError, "no attribute 'get'", G)
def s3_response_without_get(mp):
    s3_pages(mp, Page())
    return m.get_artifact_size_bytes, standins.run(), S3


@case(Boom, "no truth value", G)
def s3_truncation_flag_without_truth(mp):
    s3_pages(mp, {"Contents": [], "IsTruncated": BadBool()})
    return m.get_artifact_size_bytes, standins.run(), S3


@case(KeyError, "'NextContinuationToken'", G)
def s3_truncated_without_token(mp):
    s3_pages(mp, {"Contents": [{"Size": 1}], "IsTruncated": True})
    return m.get_artifact_size_bytes, standins.run(), S3


@case(KeyError, "'Contents'", G)
def s3_second_page_without_contents(mp):
    first = {"Contents": [{"Size": 1}], "IsTruncated": True, "NextContinuationToken": "t"}
    s3_pages(mp, first, {})
    return m.get_artifact_size_bytes, standins.run(), S3


class Textual:
    """A size that turns the total into text."""

    def __radd__(self, other):
        return "not a number"


@case(TypeError, "^Expected int, got str$", G, at_def=True)
def s3_total_not_a_number(mp):
    s3_pages(mp, {"Contents": [{"Size": Textual()}]})
    return m.get_artifact_size_bytes, standins.run(), S3


# files the tracking server serves, through a stand-in of MLflow's listing

SERVED = standins.info(artifact_path="mlflow-artifacts:/1/models/m-1/artifacts")


def served(mp, listing):
    """mlflow.artifacts.list_artifacts, rebound to answer every folder with
    `listing` (raised when an exception)."""
    import mlflow.artifacts

    configure(mp)

    def list_artifacts(artifact_uri):
        if isinstance(listing, BaseException):
            raise fresh(listing)
        return listing

    mp.setattr(mlflow.artifacts, "list_artifacts", list_artifacts)


def entry(**fields):
    return SimpleNamespace(**{"is_dir": False, "path": "artifacts/f", **fields})


class NotPartitioned(str):
    def rpartition(self, sep):
        return ("artifacts",)


class WithOddName(str):
    def rpartition(self, sep):
        return ("artifacts", sep, 5)


@case(Boom, "no comparison with 'mlflow-artifacts'", G)
def served_scheme_comparison_fails(mp):
    configure(mp)
    parsed(mp, scheme=Unequal("s3", "file"))
    return m.get_artifact_size_bytes, standins.run(), SERVED


@case(ImportError, "cannot import name 'list_artifacts'", G)
def served_without_listing(mp):
    import mlflow.artifacts

    configure(mp)
    mp.delattr(mlflow.artifacts, "list_artifacts")
    return m.get_artifact_size_bytes, standins.run(), SERVED


@case(Boom, "boom", G)
def served_listing_fails(mp):
    served(mp, Boom("boom"))
    return m.get_artifact_size_bytes, standins.run(), SERVED


@case(TypeError, "'int' object is not iterable", G)
def served_listing_not_iterable(mp):
    served(mp, 5)
    return m.get_artifact_size_bytes, standins.run(), SERVED


@case(Boom, "iteration failed", G)
def served_listing_iteration_fails(mp):
    served(mp, Failing(entry(file_size=1)))
    return m.get_artifact_size_bytes, standins.run(), SERVED


@case(AttributeError, "no attribute 'is_dir'", G)
def served_entry_without_is_dir(mp):
    served(mp, [object()])
    return m.get_artifact_size_bytes, standins.run(), SERVED


@case(Boom, "no truth value", G)
def served_is_dir_without_truth(mp):
    served(mp, [entry(is_dir=BadBool())])
    return m.get_artifact_size_bytes, standins.run(), SERVED


@case(AttributeError, "no attribute 'path'", G)
def served_folder_without_path(mp):
    served(mp, [SimpleNamespace(is_dir=True)])
    return m.get_artifact_size_bytes, standins.run(), SERVED


@case(AttributeError, "'int' object has no attribute 'rpartition'", G)
def served_folder_path_not_text(mp):
    served(mp, [entry(is_dir=True, path=5)])
    return m.get_artifact_size_bytes, standins.run(), SERVED


@case(IndexError, "index out of range", G)
def served_folder_path_without_name(mp):
    served(mp, [entry(is_dir=True, path=NotPartitioned("artifacts/d"))])
    return m.get_artifact_size_bytes, standins.run(), SERVED


@case(TypeError, r'can only concatenate str \(not "int"\) to str', G)
def served_folder_name_not_text(mp):
    served(mp, [entry(is_dir=True, path=WithOddName("artifacts/d"))])
    return m.get_artifact_size_bytes, standins.run(), SERVED


@case(AttributeError, "no attribute 'file_size'", G)
def served_file_without_size(mp):
    served(mp, [entry()])
    return m.get_artifact_size_bytes, standins.run(), SERVED


@case(ValueError, "^unknown size of artifact 'artifacts/f' under 'mlflow-artifacts:/1/models/m-1/artifacts'$", G)
def served_file_of_unknown_size(mp):
    served(mp, [entry(file_size=1), entry(file_size=None)])
    return m.get_artifact_size_bytes, standins.run(), SERVED


@case(AttributeError, "no attribute 'path'", G)
def served_file_of_unknown_size_without_path(mp):
    served(mp, [SimpleNamespace(is_dir=False, file_size=None)])
    return m.get_artifact_size_bytes, standins.run(), SERVED


@case(TypeError, r"unsupported operand type\(s\) for \+=: 'int' and 'str'", G)
def served_sizes_not_numbers(mp):
    served(mp, [entry(file_size="3")])
    return m.get_artifact_size_bytes, standins.run(), SERVED


@case(TypeError, "^Expected int, got str$", G, at_def=True)
def served_total_not_a_number(mp):
    served(mp, [entry(file_size=Textual())])
    return m.get_artifact_size_bytes, standins.run(), SERVED


# local files, through a pathlib stand-in


class Entry:
    def __init__(self, is_file=True, stat=None):
        self._is_file, self._stat = is_file, stat

    def is_file(self):
        return self._is_file

    def stat(self):
        if isinstance(self._stat, BaseException):
            raise fresh(self._stat)
        return self._stat


def walk(mp, *entries, fails=False, glob=None):
    """Path, rebound so that Path(p).glob("**/*") walks the given entries
    (and then fails, if asked to)."""
    configure(mp)
    if glob is None:
        glob = lambda pattern: Failing(*entries) if fails else list(entries)  # noqa: E731
    mp.setattr(m, "Path", lambda path: SimpleNamespace(glob=glob))


@case(NameError, "name 'Path' is not defined", G)
def local_without_path_class(mp):
    configure(mp)
    mp.delattr(m, "Path")
    return m.get_artifact_size_bytes, standins.run(), FILE


@case(AttributeError, "no attribute 'path'", G)
def local_url_without_path(mp):
    configure(mp)
    parsed(mp, scheme="file")
    return m.get_artifact_size_bytes, standins.run(), FILE


@case(Boom, "boom", G)
def local_path_fails(mp):
    configure(mp)
    mp.setattr(m, "Path", boom)
    return m.get_artifact_size_bytes, standins.run(), FILE


@case(AttributeError, "no attribute 'glob'", G)
def local_path_without_glob(mp):
    configure(mp)
    mp.setattr(m, "Path", lambda path: object())
    return m.get_artifact_size_bytes, standins.run(), FILE


@case(TypeError, "'int' object is not iterable", G)
def local_walk_not_iterable(mp):
    walk(mp, glob=lambda pattern: 5)
    return m.get_artifact_size_bytes, standins.run(), FILE


@case(Boom, "iteration failed", G, GEN)
def local_walk_fails(mp):
    walk(mp, Entry(stat=SimpleNamespace(st_size=1)), fails=True)
    return m.get_artifact_size_bytes, standins.run(), FILE


@case(AttributeError, "no attribute 'is_file'", G, GEN)
def local_entry_without_is_file(mp):
    walk(mp, object())
    return m.get_artifact_size_bytes, standins.run(), FILE


@case(Boom, "no truth value", G, GEN)
def local_is_file_without_truth(mp):
    walk(mp, Entry(is_file=BadBool()))
    return m.get_artifact_size_bytes, standins.run(), FILE


@case(FileNotFoundError, "gone", G, GEN)
def local_file_gone_before_stat(mp):
    walk(mp, Entry(stat=FileNotFoundError("gone")))
    return m.get_artifact_size_bytes, standins.run(), FILE


@case(AttributeError, "no attribute 'st_size'", G, GEN)
def local_stat_without_size(mp):
    walk(mp, Entry(stat=object()))
    return m.get_artifact_size_bytes, standins.run(), FILE


@case(TypeError, r"unsupported operand type\(s\) for \+: 'int' and 'str'", G)
def local_sizes_not_numbers(mp):
    walk(mp, Entry(stat=SimpleNamespace(st_size="3")))
    return m.get_artifact_size_bytes, standins.run(), FILE


@case(TypeError, "^Expected int, got str$", G, at_def=True)
def local_total_not_a_number(mp):
    walk(mp, Entry(stat=SimpleNamespace(st_size=Textual())))
    return m.get_artifact_size_bytes, standins.run(), FILE


# ---------------------------------------------------------------- evaluate_model

EAGER = standins.info({"sklearn": {}, "python_function": {}}, model_uri="models:/eager")


def table(mp, entry=None, model=None, lazy=False):
    """The sklearn entry of the table, rebound to load `model` (or to `entry`
    itself); has_method_names accepts everything unless `lazy` is None."""
    standins.install_flavour(mp, "velkor_standin", result=model if model is not None else Methods(
        predict=lambda sample: np.zeros(1), as_list=lambda sample: [1]))
    if entry is None:
        entry = (lazy, m._evaluate_basis_model, m._make_loader("velkor_standin"))
    mp.setitem(m.EVALUATION_FUNC_MAP, F.sklearn, entry)
    mp.setattr(m, "has_method_names", lambda obj, names: None)


def detected_as(mp, framework=F.sklearn):
    mp.setattr(m, "extract_framework_type_from", lambda model_info: framework)


@case(NameError, "name 'extract_framework_type_from' is not defined", V)
def evaluate_without_detection(mp):
    mp.delattr(m, "extract_framework_type_from")
    return m.evaluate_model, EAGER, {}


@case(RuntimeError, "not found framework evaluation class", V, E)
def evaluate_undetected(mp):
    return m.evaluate_model, standins.info({}), {}


@case(NameError, "name 'EVALUATION_FUNC_MAP' is not defined", V)
def evaluate_without_the_table(mp):
    detected_as(mp)
    mp.delattr(m, "EVALUATION_FUNC_MAP")
    return m.evaluate_model, EAGER, {}


class Entries(dict):
    """A table whose membership test, keys() or item look-up misbehave."""

    def __init__(self, contains=True, keys=None, item=None):
        super().__init__()
        self.contains, self.keys_result, self.item = contains, keys, item

    def __contains__(self, key):
        if isinstance(self.contains, BaseException):
            raise fresh(self.contains)
        return self.contains

    def keys(self):
        if isinstance(self.keys_result, BaseException):
            raise fresh(self.keys_result)
        return self.keys_result

    def __getitem__(self, key):
        if isinstance(self.item, BaseException):
            raise fresh(self.item)
        return self.item


@case(Boom, "no membership", V)
def evaluate_membership_fails(mp):
    detected_as(mp)
    mp.setattr(m, "EVALUATION_FUNC_MAP", Entries(contains=Boom("no membership")))
    return m.evaluate_model, EAGER, {}


class Vanishing:
    """A table that unbinds itself while its membership is tested."""

    def __init__(self, found):
        self.found = found

    def __contains__(self, key):
        del m.EVALUATION_FUNC_MAP
        return self.found


def evaluate_with_vanishing_table(found, model_info, inputs):
    m.EVALUATION_FUNC_MAP = Vanishing(found)
    return m.evaluate_model(model_info, inputs)


@case(NameError, "name 'EVALUATION_FUNC_MAP' is not defined", V)
def evaluate_table_gone_for_the_message(mp):
    detected_as(mp)
    mp.setattr(m, "EVALUATION_FUNC_MAP", None)
    return evaluate_with_vanishing_table, False, EAGER, {}


@case(NameError, "name 'EVALUATION_FUNC_MAP' is not defined", V)
def evaluate_table_gone_for_the_entry(mp):
    detected_as(mp)
    mp.setattr(m, "EVALUATION_FUNC_MAP", None)
    return evaluate_with_vanishing_table, True, EAGER, {}


@case(Boom, "no keys", V)
def evaluate_table_keys_fail(mp):
    detected_as(mp)
    mp.setattr(m, "EVALUATION_FUNC_MAP", Entries(contains=False, keys=Boom("no keys")))
    return m.evaluate_model, EAGER, {}


class Unformattable:
    def __format__(self, format_spec):
        raise Boom("no format")


@case(Boom, "no format", V)
def evaluate_table_keys_unformattable(mp):
    detected_as(mp)
    mp.setattr(m, "EVALUATION_FUNC_MAP", Entries(contains=False, keys=Unformattable()))
    return m.evaluate_model, EAGER, {}


@case(ValueError, r"^not supported framework\(dict_keys\(\[", V)
def evaluate_unsupported_framework(mp):
    detected_as(mp, "keras")
    return m.evaluate_model, EAGER, {}


@case(Boom, "no class", V)
def evaluate_inputs_without_class(mp):
    return m.evaluate_model, EAGER, BadClass()


@case(ValueError, "^inputs_sample should be a dictionary$", V)
def evaluate_inputs_not_a_dict(mp):
    return m.evaluate_model, EAGER, [("predict", [X])]


@case(Boom, "no entry", V)
def evaluate_table_entry_fails(mp):
    detected_as(mp)
    mp.setattr(m, "EVALUATION_FUNC_MAP", Entries(item=Boom("no entry")))
    return m.evaluate_model, EAGER, {}


UNPACKING = {
    "not_iterable": (5, TypeError, "^cannot unpack non-iterable int object$"),
    "too_few": ((True, m._evaluate_basis_model), ValueError,
                r"^not enough values to unpack \(expected 3, got 2\)$"),
    "too_many": ((1, 2, 3, 4), ValueError, r"^too many values to unpack \(expected 3, got 4\)$"),
    "too_many_items": (Yields(1, 2, 3, 4), ValueError,
                       r"^too many values to unpack \(expected 3\)$"),
    "failing": (Failing(1), Boom, "iteration failed"),
    "failing_after_three": (Failing(1, 2, 3), Boom, "iteration failed"),
}

for _name, (_entry, _error, _message) in UNPACKING.items():

    def _setup(mp, entry=_entry):
        table(mp, entry=entry)
        return m.evaluate_model, EAGER, {}

    _setup.__name__ = f"evaluate_table_entry_unpacking_{_name}"
    case(_error, _message, V)(_setup)


@case(AttributeError, "no attribute 'model_uri'", V)
def evaluate_info_without_uri(mp):
    table(mp)
    return m.evaluate_model, SimpleNamespace(flavors={"sklearn": 1, "x": 2}), {}


@case(Boom, "boom", V, L)
def evaluate_load_fails(mp):
    table(mp)
    standins.install_flavour(mp, "velkor_standin", error=Boom("boom"))
    return m.evaluate_model, EAGER, {}


@case(TypeError, "^Argument 'uri' has incorrect type", V)
def evaluate_uri_not_str(mp):
    table(mp)
    return m.evaluate_model, standins.info({"sklearn": 1, "x": 2}, model_uri=b"models:/m"), {}


@case(Boom, "no truth value", V)
def evaluate_flag_without_truth(mp):
    table(mp, lazy=BadBool())
    return m.evaluate_model, EAGER, {}


@case(NameError, "name 'has_method_names' is not defined", V)
def evaluate_without_verifier(mp):
    table(mp)
    mp.delattr(m, "has_method_names")
    return m.evaluate_model, EAGER, {}


class Inputs(dict):
    """A dict of inputs whose keys() or items() misbehave."""

    def __init__(self, *args, keys=None, items=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.keys_result, self.items_result = keys, items

    def keys(self):
        if self.keys_result is None:
            return super().keys()
        if isinstance(self.keys_result, BaseException):
            raise fresh(self.keys_result)
        return self.keys_result

    def items(self):
        if self.items_result is None:
            return super().items()
        if isinstance(self.items_result, BaseException):
            raise fresh(self.items_result)
        return self.items_result


@case(Boom, "no keys", V)
def evaluate_inputs_keys_fail(mp):
    table(mp)
    return m.evaluate_model, EAGER, Inputs(keys=Boom("no keys"))


@case(TypeError, "'int' object is not iterable", V)
def evaluate_inputs_keys_not_iterable(mp):
    table(mp)
    return m.evaluate_model, EAGER, Inputs(keys=5)


@case(AttributeError, "'Methods' object has no method 'fly'", V)
def evaluate_missing_method(mp):
    table(mp)
    mp.setattr(m, "has_method_names", has_method_names)
    return m.evaluate_model, EAGER, {"fly": [X]}


@case(Boom, "no items", V)
def evaluate_inputs_items_fail(mp):
    table(mp)
    return m.evaluate_model, EAGER, Inputs(items=Boom("no items"))


@case(TypeError, "'int' object is not iterable", V)
def evaluate_inputs_items_not_iterable(mp):
    table(mp)
    return m.evaluate_model, EAGER, Inputs(items=5)


@case(Boom, "iteration failed", V)
def evaluate_inputs_items_iteration_fails(mp):
    table(mp)
    return m.evaluate_model, EAGER, Inputs(items=Failing(("predict", [])))


@case(TypeError, "^cannot unpack non-iterable int object$", V)
def evaluate_inputs_item_not_a_pair(mp):
    table(mp)
    return m.evaluate_model, EAGER, Inputs(items=[5])


@case(TypeError, "'int' object is not iterable", V)
def evaluate_samples_not_iterable(mp):
    table(mp)
    return m.evaluate_model, EAGER, {"predict": 5}


@case(Boom, "iteration failed", V)
def evaluate_samples_iteration_fails(mp):
    table(mp)
    return m.evaluate_model, EAGER, {"predict": Failing(X)}


@case(Boom, "boom", V, B)
def evaluate_evaluator_fails(mp):
    table(mp, model=Methods(predict=Boom("boom")))
    return m.evaluate_model, EAGER, {"predict": [X]}


@case(Boom, "no class", V)
def evaluate_output_without_class(mp):
    table(mp, model=Methods(predict=lambda sample: BadClass()))
    return m.evaluate_model, EAGER, {"predict": [X]}


@case(NameError, "name 'np' is not defined", V)
def evaluate_without_numpy(mp):
    table(mp)
    mp.delattr(m, "np")
    return m.evaluate_model, EAGER, {"as_list": [X]}


@case(AttributeError, "no attribute 'array'", V)
def evaluate_numpy_without_array(mp):
    table(mp)
    mp.setattr(m, "np", object())
    return m.evaluate_model, EAGER, {"as_list": [X]}


@case(Boom, "boom", V)
def evaluate_array_fails(mp):
    table(mp)
    mp.setattr(m, "np", SimpleNamespace(array=boom))
    return m.evaluate_model, EAGER, {"as_list": [X]}


@case(NameError, "name 'is_supported_primitive_class' is not defined", V)
def evaluate_without_output_test(mp):
    table(mp)
    mp.delattr(m, "is_supported_primitive_class")
    return m.evaluate_model, EAGER, {"predict": [X]}


@case(Boom, "boom", V)
def evaluate_output_test_fails(mp):
    table(mp)
    mp.setattr(m, "is_supported_primitive_class", boom)
    return m.evaluate_model, EAGER, {"predict": [X]}


@case(Boom, "no truth value", V)
def evaluate_output_verdict_without_truth(mp):
    table(mp)
    mp.setattr(m, "is_supported_primitive_class", lambda output: BadBool())
    return m.evaluate_model, EAGER, {"predict": [X]}


class UnformattableType(type):
    def __format__(cls, format_spec):
        raise Boom("no format")


class Odd(metaclass=UnformattableType):
    pass


@case(Boom, "no format", V)
def evaluate_unsupported_type_unformattable(mp):
    table(mp, model=Methods(predict=lambda sample: Odd()))
    return m.evaluate_model, EAGER, {"predict": [X]}


@case(ValueError, r"^unsupported outputs_sample: <class 'int'>supported type must be in ", V)
def evaluate_unsupported_output(mp):
    table(mp, model=Methods(predict=7))
    return m.evaluate_model, EAGER, {"predict": [X]}


@case(TypeError, "unhashable type: 'list'", V)
def evaluate_method_name_unhashable(mp):
    table(mp)
    return m.evaluate_model, EAGER, Inputs(items=[([], [])])


# ---------------------------------------------------------------- the checks


@pytest.mark.parametrize("setup, expect, match, entries, at_def", CASES)
def test_failure(monkeypatch, source_line, no_leak, setup, expect, match, entries, at_def):
    fn, *args = setup(monkeypatch)
    with pytest.raises(expect, match=match) as caught:
        fn(*args)
    found = native_entries(caught.value)
    assert [name for name, _ in found] == qualified(*entries)
    for i, (_, line) in enumerate(found):
        text = source_line(SOURCE, line)
        if at_def and i == len(found) - 1:
            # A failed result test points at the function's declaration,
            # whose last line names its body.
            assert text.strip().endswith("};"), text
        else:
            assert "fail()" in text, text
    no_leak(fn, *args, expect=expect)
