"""Frameworks a logged model can be served with."""

import enum


class ModelFramework(str, enum.Enum):
    """A model framework.

    Every value except ``pyfunc`` equals the flavour key MLflow writes for
    that framework, so ``member in model_info.flavors`` finds it.
    """

    onnx = "onnx"
    pytorch = "pytorch"
    # Not "python_function": every logged model carries that flavour next
    # to its framework's own, so matching it would report an sklearn or
    # onnx model as pyfunc. Custom pyfunc models are recognised instead by
    # having that single flavour only.
    pyfunc = "pyfunc"
    sklearn = "sklearn"
    tensorflow = "tensorflow"
    xgboost = "xgboost"
