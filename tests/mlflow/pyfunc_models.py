"""Custom python models for the pyfunc tests (importable, so that MLflow
pickles them by reference)."""

import mlflow
import numpy as np
import pandas as pd


class SeveralMethods(mlflow.pyfunc.PythonModel):
    """predict doubles its input; describe names the input's shape; zero_first
    changes its input in place and returns it."""

    def predict(self, context, model_input, params=None):
        return np.asarray(model_input) * 2

    def describe(self, context, model_input):
        return f"{type(model_input).__name__}{np.shape(model_input)}"

    def zero_first(self, context, model_input):
        model_input.iloc[:, 0] = 0
        return model_input

    def as_list(self, context, model_input):
        return [float(v) for v in np.asarray(model_input).ravel()]


def sample_frame():
    return pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [4.0, 5.0, 6.0]})
