"""A small model of each framework, how MLflow logs it, and what it
computes on the tests' samples: the same models go to the local store and
to a tracking server. Each framework library is imported when its model is
made, so that an environment without it collects every test."""

from collections import namedtuple

import mlflow
import numpy as np
import pandas as pd
import pytest

from pyfunc_models import sample_frame
from standins import X, Y, log_name
from velkor.model_registry.values import ModelFramework as F

Logged = namedtuple("Logged", "run info model")


def _sklearn():
    from sklearn.linear_model import LogisticRegression

    return LogisticRegression().fit(X, Y)


def _pyfunc():
    from pyfunc_models import SeveralMethods

    return SeveralMethods()


def _xgboost():
    xgboost = pytest.importorskip("xgboost")
    return xgboost.XGBClassifier(n_estimators=3, max_depth=2, base_score=0.5).fit(X, Y)


def _pytorch():
    pytest.importorskip("torch")
    from torch_models import TwoMethods

    return TwoMethods()


def _onnx():
    pytest.importorskip("onnx")
    pytest.importorskip("onnxruntime")
    from standins import onnx_add_model

    return onnx_add_model()


def _tensorflow():
    tf = pytest.importorskip("tensorflow")
    tf.keras.utils.set_random_seed(0)
    return tf.keras.Sequential([tf.keras.Input((2,)), tf.keras.layers.Dense(3)])


# ---------------------------------------------------------------- what each computes


def _expect_sklearn(model):
    frame = pd.DataFrame(X)
    return (
        {"predict": [X, frame], "predict_proba": [X]},
        {"predict": [model.predict(X), model.predict(frame)], "predict_proba": [model.predict_proba(X)]},
    )


def _expect_pyfunc(model):
    frame = sample_frame()
    return (
        {"predict": [X, frame], "describe": [X, frame], "as_list": [X]},
        {
            "predict": [model.predict(None, X), model.predict(None, frame)],
            "describe": ["ndarray(4, 2)", "DataFrame(3, 2)"],
            "as_list": [np.array(model.as_list(None, X))],
        },
    )


def _expect_xgboost(model):
    return ({"predict": [X], "predict_proba": [X]},
            {"predict": [model.predict(X)], "predict_proba": [model.predict_proba(X)]})


def _expect_pytorch(model):
    import torch

    return ({"forward": [X, X[:1]], "scaled": [X]},
            {"forward": [model(torch.from_numpy(s)).detach().numpy() for s in (X, X[:1])],
             "scaled": [X * 3]})


def _expect_onnx(model):
    import onnxruntime

    session = onnxruntime.InferenceSession(model.SerializeToString(),
                                           providers=["CPUExecutionProvider"])
    return {"run": [X]}, {"run": [np.array(session.run(None, {"X": X}))]}


def _expect_tensorflow(model):
    return ({"predict": [X], "predict_on_batch": [X]},
            {"predict": [model.predict(X, verbose=0)[0]],
             "predict_on_batch": [np.asarray(model.predict_on_batch(X))[0]]})


Framework = namedtuple("Framework", "member make expect log_options")

FRAMEWORKS = {
    "sklearn": Framework(F.sklearn, _sklearn, _expect_sklearn, {}),
    "pyfunc": Framework(F.pyfunc, _pyfunc, _expect_pyfunc, {}),
    "xgboost": Framework(F.xgboost, _xgboost, _expect_xgboost, {}),
    # Pickled whole, so that methods besides forward survive.
    "pytorch": Framework(F.pytorch, _pytorch, _expect_pytorch, {"serialization_format": "pickle"}),
    "onnx": Framework(F.onnx, _onnx, _expect_onnx, {}),
    "tensorflow": Framework(F.tensorflow, _tensorflow, _expect_tensorflow, {}),
}

# The frameworks whose library the MLflow 2 environment holds.
MLFLOW2_FRAMEWORKS = ("sklearn", "pyfunc")


def log(framework, experiment_id, name):
    """Logs a new model of the framework in a run of its own (skipping when
    the environment lacks the framework); returns Logged(run, info, model)."""
    spec = FRAMEWORKS[framework]
    model = spec.make()
    flavour = getattr(mlflow, framework)
    model_argument = {"python_model": model} if framework == "pyfunc" else {}
    with mlflow.start_run(experiment_id=experiment_id) as run:
        info = flavour.log_model(*([] if model_argument else [model]), **model_argument,
                                 pip_requirements=[], **log_name(name), **spec.log_options)
    return Logged(run, info, model)


def assert_computes(outputs, expected):
    """evaluate_model's outputs against what the model itself computed."""
    assert list(outputs) == list(expected)
    for method, values in expected.items():
        assert len(outputs[method]) == len(values), method
        for got, want in zip(outputs[method], values):
            if isinstance(want, str):
                assert got == want
            elif isinstance(want, pd.DataFrame):
                pd.testing.assert_frame_equal(got, want)
            else:
                assert isinstance(got, np.ndarray), (method, type(got))
                np.testing.assert_allclose(np.asarray(got), np.asarray(want), rtol=1e-5)
