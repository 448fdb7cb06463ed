"""Lazy loaders over stand-in flavour modules, and the five evaluators on
stand-in models (pandas and NumPy samples are real) and on real ONNX and
PyTorch models."""

import sys

import numpy as np
import pandas as pd
import pytest

import standins
from standins import X, Methods, PyFuncStandIn
from velkor.common.enum_ import StrEnum, auto
from velkor.model_registry.methods.frameworks import mlflow as m


class Flavour(StrEnum):
    onnx = auto()


# ---------------------------------------------------------------- loaders


def test_a_loader_imports_its_flavour_and_loads_the_uri_each_call(monkeypatch):
    flavour = standins.install_flavour(monkeypatch, "velkor_standin", result="the model")
    load = m._make_loader("velkor_standin")
    assert (load.__name__, load.__qualname__) == ("loader", "_make_loader.<locals>.loader")
    assert (load.__module__, load.__doc__, load.__defaults__) == (standins.MODULE_PATH, None, None)
    assert load.__annotations__ == {"uri": "str", "return": "Any"}
    assert load("models:/a") == "the model"
    assert load(uri="models:/b") == "the model"
    assert list(flavour.calls) == [(("models:/a",), {}), (("models:/b",), {})]


def test_loaders_are_new_functions_with_the_same_behaviour(monkeypatch):
    standins.install_flavour(monkeypatch, "velkor_standin", result=42)
    first, second = m._make_loader("velkor_standin"), m._make_loader(framework="velkor_standin")
    assert first is not second
    assert first("u") == second("u") == 42


def test_a_loader_without_a_flavour_module_fails_when_called():
    load = m._make_loader("no_such_flavour")  # nothing is imported yet
    with pytest.raises(ModuleNotFoundError, match="mlflow.no_such_flavour"):
        load("models:/m")


def test_load_errors_pass_through(monkeypatch):
    standins.install_flavour(monkeypatch, "velkor_standin", error=OSError("no such artifact"))
    with pytest.raises(OSError, match="no such artifact"):
        m._make_loader("velkor_standin")("models:/m")


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: m._make_loader(None), "framework"),
        (lambda: m._make_loader("onnx")(b"models:/m"), "uri"),
        (lambda: m._make_loader("onnx")(uri=None), "uri"),
    ],
)
def test_loaders_take_exactly_str(call, argument):
    with pytest.raises(TypeError, match=f"^Argument '{argument}' has incorrect type"):
        call()


def test_an_enumeration_member_is_not_a_flavour_name(subclasses_rejected):
    if not subclasses_rejected:
        pytest.skip("built to accept subclasses of builtin types")
    with pytest.raises(TypeError, match="^Argument 'framework' .*got Flavour.*Subclasses"):
        m._make_loader(Flavour.onnx)


# ---------------------------------------------------------------- evaluators

EVALUATORS = [
    m._evaluate_pyfunc_model,
    m._evaluate_basis_model,
    m._evaluate_onnx_model,
    m._evaluate_pytorch_model,
    m._evaluate_tensorflow_model,
]


@pytest.mark.parametrize("evaluate", EVALUATORS, ids=lambda f: f.__name__)
def test_method_name_must_be_exactly_str(evaluate, subclasses_rejected):
    model = Methods(onnx=1)
    with pytest.raises(TypeError, match="^Argument 'method_name' has incorrect type"):
        evaluate(model=model, method_name=None, sample=X)
    if subclasses_rejected:  # equal to "onnx", but not exactly a str
        with pytest.raises(TypeError, match="^Argument 'method_name' .*got Flavour.*Subclasses"):
            evaluate(model, Flavour.onnx, X)


class CountingFrame(pd.DataFrame):
    copies = 0

    def copy(self, *args, **kwargs):
        CountingFrame.copies += 1
        return super().copy(*args, **kwargs)


@pytest.fixture
def frame():
    return pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]})


def test_pyfunc_calls_the_unwrapped_model_with_no_context_and_a_copied_frame(frame):
    python_model = Methods(predict=lambda context, sample: sample)
    model = PyFuncStandIn(python_model)
    for sample in [pd.Series([1, 2]), X, "text", b"bytes"]:
        assert m._evaluate_pyfunc_model(model, "predict", sample) is sample
    result = m._evaluate_pyfunc_model(model, "predict", frame)
    assert result is not frame and result.equals(frame)
    assert [args[0] for _, args in python_model.calls] == [None] * 5


def test_basis_copies_frames_only(frame):
    CountingFrame.copies = 0
    model = Methods(predict=lambda sample: sample)
    for sample in [pd.Series([1, 2]), X, "text", b"bytes"]:
        assert m._evaluate_basis_model(model, "predict", sample) is sample
    result = m._evaluate_basis_model(model, "predict", frame)
    assert result is not frame and result.equals(frame)
    subclassed = CountingFrame(frame)
    assert m._evaluate_basis_model(model, "predict", subclassed) is not subclassed
    assert CountingFrame.copies == 1


def test_a_missing_method_fails_before_the_sample_is_touched():
    CountingFrame.copies = 0
    sample = CountingFrame({"a": [1]})
    with pytest.raises(AttributeError, match="'Methods' object has no attribute 'missing'"):
        m._evaluate_basis_model(Methods(), "missing", sample)
    with pytest.raises(AttributeError, match="'Methods' object has no method 'missing'"):
        m._evaluate_pyfunc_model(PyFuncStandIn(Methods()), "missing", sample)
    assert CountingFrame.copies == 0


def test_tensorflow_returns_the_first_item():
    model = Methods(predict=lambda sample: sample * 10)
    np.testing.assert_array_equal(m._evaluate_tensorflow_model(model, "predict", X), X[0] * 10)
    assert m._evaluate_tensorflow_model(Methods(call=[7, 8]), "call", "s") == 7
    with pytest.raises(TypeError, match="'int' object is not subscriptable"):
        m._evaluate_tensorflow_model(Methods(call=5), "call", X)


def test_onnx_prepares_the_model_and_verifies_the_method():
    pytest.importorskip("onnxruntime")
    model = standins.onnx_add_model()
    outputs = m._evaluate_onnx_model(model, "run", X)
    assert isinstance(outputs, list) and len(outputs) == 1
    np.testing.assert_array_equal(outputs[0], X + np.array([1.0, 2.0], dtype=np.float32))
    with pytest.raises(AttributeError, match="has no method 'predict'"):
        m._evaluate_onnx_model(model, "predict", X)


def test_pytorch_converts_forward_only():
    torch = pytest.importorskip("torch")
    from torch_models import TwoMethods

    model = TwoMethods()
    output = m._evaluate_pytorch_model(model, "forward", X)
    assert type(output) is np.ndarray
    np.testing.assert_allclose(output, model(torch.from_numpy(X)).detach().numpy())
    tensor = torch.ones(2)
    assert torch.equal(m._evaluate_pytorch_model(model, "scaled", tensor), tensor * 3)
    with pytest.raises(AttributeError, match="has no attribute 'Forward'"):
        m._evaluate_pytorch_model(model, "Forward", X)  # the comparison is case-sensitive
    with pytest.raises(TypeError, match="expected np.ndarray"):
        m._evaluate_pytorch_model(model, "forward", [[1.0, 2.0]])


def test_pytorch_needs_torch_for_every_method(monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", None)
    with pytest.raises(ImportError, match="torch"):
        m._evaluate_pytorch_model(Methods(scaled=1), "scaled", X)


def test_onnx_needs_onnxruntime(monkeypatch):
    monkeypatch.setitem(sys.modules, "onnxruntime", None)
    with pytest.raises(ImportError, match="onnxruntime"):
        m._evaluate_onnx_model(Methods(run=1), "run", X)
