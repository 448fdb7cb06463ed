"""evaluate_model: the verification rules on stand-in models behind real
loaders, and each framework end to end on a model logged with MLflow,
compared with what the model itself computes."""

from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import standins
from frameworks import FRAMEWORKS, assert_computes
from pyfunc_models import sample_frame
from standins import X, Methods
from velkor.model_registry.methods.frameworks import mlflow as m
from velkor.model_registry.methods.frameworks.common import has_method_names
from velkor.model_registry.values import ModelFramework as F

UNSUPPORTED = "supported type must be in pd.DataFrame, np.ndarray, pd.Series, str, bytes"


class Recorder:
    """Stands in for has_method_names and records its calls."""

    def __init__(self):
        self.calls = []

    def __call__(self, obj, names):
        self.calls.append((obj, names))


@pytest.fixture
def standin(monkeypatch):
    """The sklearn (eager) and pyfunc (lazy) entries of the table load a
    stand-in model through a loader of the module's own."""
    model = Methods(
        predict=lambda sample: np.asarray([len(sample)]),
        as_list=lambda sample: [1, 2],
        as_tuple=lambda sample: (1, 2),
        as_dict=lambda sample: {"a": 1},
        as_text=lambda sample: f"<{sample}>",
    )
    flavour = standins.install_flavour(monkeypatch, "velkor_standin", result=model)
    load = m._make_loader("velkor_standin")
    monkeypatch.setitem(m.EVALUATION_FUNC_MAP, F.sklearn, (False, m._evaluate_basis_model, load))
    pyfunc_model = standins.PyFuncStandIn(Methods(predict=lambda context, sample: sample))
    pyfunc_flavour = standins.install_flavour(monkeypatch, "velkor_pyfunc", result=pyfunc_model)
    monkeypatch.setitem(m.EVALUATION_FUNC_MAP, F.pyfunc,
                        (True, m._evaluate_pyfunc_model, m._make_loader("velkor_pyfunc")))
    verify = Recorder()
    monkeypatch.setattr(m, "has_method_names", verify)
    eager = standins.info({"sklearn": {}, "python_function": {}}, model_uri="models:/eager")
    lazy = standins.info({"python_function": {}}, model_uri="models:/lazy")
    return SimpleNamespace(model=model, flavour=flavour, pyfunc_flavour=pyfunc_flavour,
                           verify=verify, eager=eager, lazy=lazy)


def test_outputs_follow_the_methods_and_samples_in_order(standin):
    outputs = m.evaluate_model(standin.eager, {"as_text": ["a", "b"], "predict": [X, [1, 2, 3]]})
    assert type(outputs) is dict and list(outputs) == ["as_text", "predict"]
    assert outputs["as_text"] == ["<a>", "<b>"]
    assert [list(o) for o in outputs["predict"]] == [[4], [3]]
    assert list(standin.flavour.calls) == [(("models:/eager",), {})]  # one load per call
    assert standin.verify.calls == [(standin.model, ["as_text", "predict"])]


def test_an_empty_request_still_loads_and_verifies(standin):
    assert m.evaluate_model(standin.eager, {}) == {}
    assert len(standin.flavour.calls) == 1
    assert standin.verify.calls == [(standin.model, [])]


def test_lazy_frameworks_verify_per_sample_only(standin):
    outputs = m.evaluate_model(standin.lazy, {"missing": [], "predict": ["x", "y"]})
    assert outputs == {"missing": [], "predict": ["x", "y"]}
    python_model = standin.pyfunc_flavour.result.python_model
    assert standin.verify.calls == [(python_model, ["predict"])] * 2


def test_a_string_of_samples_is_walked_by_character(standin):
    assert m.evaluate_model(standin.eager, {"as_text": "ab"}) == {"as_text": ["<a>", "<b>"]}


def test_list_results_become_arrays_and_other_kinds_are_refused(standin):
    outputs = m.evaluate_model(standin.eager, {"as_list": [X]})
    assert type(outputs["as_list"][0]) is np.ndarray
    np.testing.assert_array_equal(outputs["as_list"][0], [1, 2])
    for method, kind in [("as_tuple", "tuple"), ("as_dict", "dict")]:
        with pytest.raises(ValueError) as caught:
            m.evaluate_model(standin.eager, {"predict": [X], method: [X]})
        assert str(caught.value) == f"unsupported outputs_sample: <class '{kind}'>{UNSUPPORTED}"


def test_inputs_must_be_a_dict(standin):
    class Ordered(dict):
        def keys(self):  # honoured when the names are verified
            return list(reversed(list(super().keys())))

    outputs = m.evaluate_model(standin.eager, Ordered(predict=[X], as_text=["c"]))
    assert outputs == {"predict": outputs["predict"], "as_text": ["<c>"]}
    assert standin.verify.calls[-1][1] == ["as_text", "predict"]
    with pytest.raises(ValueError, match="^inputs_sample should be a dictionary$"):
        m.evaluate_model(standin.eager, [("predict", [X])])
    # Detection comes first.
    with pytest.raises(RuntimeError, match="not found framework evaluation class"):
        m.evaluate_model(standins.info({}), [("predict", [X])])
    assert len(standin.flavour.calls) == 1  # refused before loading


def test_a_missing_eager_method_fails_before_any_sample(standin, monkeypatch):
    monkeypatch.setattr(m, "has_method_names", has_method_names)
    with pytest.raises(AttributeError, match="no method 'missing'"):
        m.evaluate_model(standin.eager, {"predict": [X], "missing": [X]})
    assert not standin.model.calls


def test_an_unsupported_framework_shows_the_table(standin, monkeypatch):
    monkeypatch.setattr(m, "extract_framework_type_from", lambda model_info: "keras")
    with pytest.raises(ValueError) as caught:
        m.evaluate_model(standin.eager, {})
    assert str(caught.value) == f"not supported framework({m.EVALUATION_FUNC_MAP.keys()})"
    assert not standin.flavour.calls


# ---------------------------------------------------------------- real models


END_TO_END = [
    pytest.param("sklearn", marks=pytest.mark.mlflow2),
    pytest.param("pyfunc", marks=pytest.mark.mlflow2),
    "xgboost",
    "pytorch",
    "onnx",
    "tensorflow",
]


@pytest.mark.parametrize("framework", END_TO_END)
def test_a_logged_model_computes_what_the_model_itself_does(request, framework):
    logged = request.getfixturevalue(f"{framework}_logged")
    inputs, expected = FRAMEWORKS[framework].expect(logged.model)
    assert_computes(m.evaluate_model(logged.info, inputs), expected)


@pytest.mark.mlflow2
def test_a_logged_pyfunc_model_gets_a_copy_of_a_frame(pyfunc_logged):
    frame = sample_frame()
    outputs = m.evaluate_model(pyfunc_logged.info, {"zero_first": [frame]})
    assert list(outputs["zero_first"][0]["a"]) == [0, 0, 0]
    pd.testing.assert_frame_equal(frame, sample_frame())


@pytest.mark.mlflow2
def test_missing_methods_of_logged_models(sklearn_logged, pyfunc_logged):
    with pytest.raises(AttributeError, match="'LogisticRegression' object has no method 'fly'"):
        m.evaluate_model(sklearn_logged.info, {"predict": [X], "fly": []})
    # pyfunc verifies per sample: an unused name is never looked at.
    assert m.evaluate_model(pyfunc_logged.info, {"fly": []}) == {"fly": []}
    with pytest.raises(AttributeError, match="'SeveralMethods' object has no method 'fly'"):
        m.evaluate_model(pyfunc_logged.info, {"fly": [X]})
