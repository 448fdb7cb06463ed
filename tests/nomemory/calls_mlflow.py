"""Calls of velkor.model_registry.methods.frameworks.mlflow: real MLflow
(the tracking store of tracking_uri in tests/mlflow/standins.py and local
artifacts, in the work folder; a small scikit-learn model and a python model
logged once per test session), real
framework models where the framework is installed, and stand-ins from
tests/mlflow/standins.py where a short call reaches more of our code (a
flavour module, a model whose methods return what they are told, an object
storage client whose listing has two pages)."""

import json
import sys
from functools import partial
from pathlib import Path
from types import SimpleNamespace

from scenarios import Init, case, generator_fault

# The compiled libraries that real models run in: their own crashes under the
# hook are stepped over (the tests note them), ours are not.
FRAMEWORKS = ("numpy", "pandas", "sklearn", "scipy", "pyarrow", "yaml", "sqlalchemy")

MODULE = "velkor.model_registry.methods.frameworks.mlflow"
# mlflow.pyfunc.load_model runs under this lock, which 3.11 to 3.14 can
# leave held when an allocation fails (foreign_faults.py mlflow-lock).
TRACE_DISABLED_LOCK = ("mlflow.tracing.provider", "_trace_disabled_lock", (11, 12, 13, 14),
                       "MLflow's _trace_disabled_lock, left held by `with` on a failed "
                       "allocation (foreign_faults.py mlflow-lock)")
# 3.14 and 3.15 crash in MLflow's get_logged_model (a logged model's look-up
# in the store) under lasting allocation failures, the plain-Python twins in
# place of our modules too (foreign_faults.py get-logged-model).
LOGGED_MODEL_CRASH = ((14, 15), 11, r'File "[^"]*/site-packages/mlflow/store/tracking/'
                      r'sqlalchemy_store\.py", line \d+ in get_logged_model',
                      "the interpreter, in MLflow's get_logged_model (foreign_faults.py "
                      "get-logged-model)")
# protobuf's upb module crashes naming an enum value with an allocation
# failing, as MLflow's MlflowException does (foreign_faults.py protobuf).
PROTOBUF_CRASH = ((11, 12, 13, 14, 15), 11, r'File "[^"]*/site-packages/google/protobuf/'
                  r'internal/enum_type_wrapper\.py", line \d+ in Name',
                  "protobuf's upb module, naming an enum value (foreign_faults.py protobuf)")
# Flavours added to the module's framework table for the stand-in models:
# models logged with an eager or a lazy check of the method names.
EAGER, LAZY = "velkor_standin_eager", "velkor_standin_lazy"
PAGES = [
    {"Contents": [{"Size": 3}, {"Size": 4}], "IsTruncated": True, "NextContinuationToken": "t"},
    {"Contents": [{"Size": 5}], "IsTruncated": False},
]
# What the MLflow tests set before MLflow is imported (see tests/mlflow/conftest.py);
# the runner puts it into the children's environment.
ENVIRONMENT = {"MLFLOW_DISABLE_TELEMETRY": "true", "DO_NOT_TRACK": "true",
               "GIT_PYTHON_REFRESH": "quiet", "TF_CPP_MIN_LOG_LEVEL": "2"}


def _logged_models(root):
    """{"sklearn"|"pyfunc": (run id, model URI)}, logged by the first child of
    the session and read back by the others."""
    import mlflow

    from standins import X, Y, log_name, tracking_uri

    saved = root / "models.json"
    mlflow.set_tracking_uri(tracking_uri(root))
    if saved.exists():
        return json.loads(saved.read_text())
    from sklearn.linear_model import LogisticRegression

    from pyfunc_models import SeveralMethods

    experiment = mlflow.create_experiment("nomemory",
                                          artifact_location=(root / "artifacts").as_uri())
    logged = {}
    for key, log, args in [
        ("sklearn", mlflow.sklearn.log_model, {"sk_model": LogisticRegression().fit(X, Y)}),
        ("pyfunc", mlflow.pyfunc.log_model, {"python_model": SeveralMethods()}),
    ]:
        with mlflow.start_run(experiment_id=experiment) as run:
            info = log(pip_requirements=[], **args, **log_name(key))
        logged[key] = (run.info.run_id, info.model_uri)
    saved.write_text(json.dumps(logged))
    return logged


def setup(workdir):
    import mlflow
    import numpy as np

    import standins
    from pyfunc_models import sample_frame
    from standins import X, FlavourModule, Methods, PyFuncStandIn
    from velkor.model_registry.methods.frameworks import mlflow as m
    from velkor.settings import MLFlowModelRegistryData, ModelRegistrySettings, settings

    root = Path(workdir) / "mlflow"
    root.mkdir(exist_ok=True)
    logged = {key: SimpleNamespace(run=mlflow.get_run(run_id),
                                   info=mlflow.models.get_model_info(uri))
              for key, (run_id, uri) in _logged_models(root).items()}
    settings.model_registry = ModelRegistrySettings(data=MLFlowModelRegistryData(
        storage_url="http://127.0.0.1:9", access_key_id="unused", secret_access_key="unused"))
    # Only the object-storage scenario reaches boto3.
    m.boto3 = standins.FakeS3(PAGES)
    standin = Methods(predict=lambda sample: np.asarray([len(sample)]),
                      as_list=lambda sample: [1.0, 2.0],
                      as_text=lambda sample: f"<{sample}>",
                      as_tuple=lambda sample: (1, 2))
    sys.modules[f"mlflow.{EAGER}"] = FlavourModule(EAGER, result=standin)
    sys.modules[f"mlflow.{LAZY}"] = FlavourModule(
        LAZY, result=PyFuncStandIn(Methods(predict=lambda context, sample: sample)))
    m.EVALUATION_FUNC_MAP[EAGER] = (False, m._evaluate_basis_model, m._make_loader(EAGER))
    m.EVALUATION_FUNC_MAP[LAZY] = (True, m._evaluate_pyfunc_model, m._make_loader(LAZY))
    sized = root / "sized"
    for name, size in [("top", 3), ("a/one", 5), ("a/b/two", 11)]:
        (sized / name).parent.mkdir(parents=True, exist_ok=True)
        (sized / name).write_bytes(b"x" * size)
    return SimpleNamespace(
        m=m, X=X, frame=sample_frame(), logged=logged, standins=standins,
        sklearn_model=mlflow.sklearn.load_model(logged["sklearn"].info.model_uri),
        pyfunc_model=mlflow.pyfunc.load_model(logged["pyfunc"].info.model_uri),
        eager=standins.info({EAGER: {}, "python_function": {}}, model_uri="models:/eager"),
        lazy=standins.info({LAZY: {}, "python_function": {}}, model_uri="models:/lazy"),
        sized=sized, Methods=Methods, tensorflow_like=Methods(predict=lambda sample: [sample, "second"]),
    )


def _onnx(ctx):
    # onnxruntime's own bindings crash under the hook (tens of points in
    # InferenceSession's set-up): a stand-in backend prepares the model as
    # itself (tests/mlflow/standins.py), so the sweep covers our code.
    ctx.standins.install_onnxruntime(SimpleNamespace(setitem=dict.__setitem__))
    model = ctx.Methods(run=lambda sample: [sample])
    return partial(ctx.m._evaluate_onnx_model, model, "run", ctx.X)


def _pytorch(ctx):
    from torch_models import TwoMethods

    model = TwoMethods()
    return lambda: (ctx.m._evaluate_pytorch_model(model, "forward", ctx.X),
                    ctx.m._evaluate_pytorch_model(model, "scaled", 2.0))


SCENARIOS = [
    # Real MLflow and frameworks: loading a logged model makes hundreds of
    # thousands of allocations, almost all of them in MLflow and the
    # framework, and a framework's own calls thousands: sampled.
    case("mlflow: evaluate_model, scikit-learn model from the store",
         ["evaluate_model", "extract_framework_type_from", "_evaluate_basis_model"],
         lambda ctx: partial(ctx.m.evaluate_model, ctx.logged["sklearn"].info,
                             {"predict": [ctx.X], "predict_proba": [ctx.X]}), long=True, foreign=FRAMEWORKS, exempt=generator_fault(),
         crashes=[LOGGED_MODEL_CRASH, PROTOBUF_CRASH]),
    case("mlflow: evaluate_model, python model from the store",
         ["evaluate_model", "extract_framework_type_from", "_evaluate_pyfunc_model"],
         lambda ctx: partial(ctx.m.evaluate_model, ctx.logged["pyfunc"].info,
                             {"predict": [ctx.frame], "describe": [ctx.X]}), long=True, foreign=FRAMEWORKS, exempt=generator_fault(),
         left_held=[TRACE_DISABLED_LOCK], crashes=[LOGGED_MODEL_CRASH, PROTOBUF_CRASH]),
    case("mlflow: a loader loading the scikit-learn model", ["_make_loader"],
         lambda ctx: partial(ctx.m._make_loader("sklearn"), ctx.logged["sklearn"].info.model_uri),
         long=True, foreign=FRAMEWORKS, exempt=generator_fault(),
         crashes=[LOGGED_MODEL_CRASH, PROTOBUF_CRASH]),
    case("mlflow: get_artifact_size_bytes of a logged model",
         ["get_artifact_size_bytes", "_resolve_model_artifact_uri"],
         lambda ctx: partial(ctx.m.get_artifact_size_bytes, ctx.logged["pyfunc"].run,
                             ctx.logged["pyfunc"].info), foreign=FRAMEWORKS, exempt=generator_fault((13,)),
         crashes=[PROTOBUF_CRASH]),
    case("mlflow: _resolve_model_artifact_uri of a logged model", ["_resolve_model_artifact_uri"],
         lambda ctx: partial(ctx.m._resolve_model_artifact_uri, ctx.logged["sklearn"].run,
                             ctx.logged["sklearn"].info)),
    case("mlflow: extract_framework_type_from logged models", ["extract_framework_type_from"],
         lambda ctx: lambda: [ctx.m.extract_framework_type_from(ctx.logged[k].info)
                              for k in ("sklearn", "pyfunc")]),
    case("mlflow: _make_loader", ["_make_loader"],
         lambda ctx: partial(ctx.m._make_loader, "onnx")),
    case("mlflow: _evaluate_basis_model, scikit-learn model (array and frame)",
         ["_evaluate_basis_model"],
         lambda ctx: lambda: (ctx.m._evaluate_basis_model(ctx.sklearn_model, "predict", ctx.X),
                              ctx.m._evaluate_basis_model(ctx.sklearn_model, "predict",
                                                          ctx.frame[["a", "b"]])), foreign=FRAMEWORKS, long=True, exempt=generator_fault(),
         crashes=[PROTOBUF_CRASH]),
    case("mlflow: _evaluate_pyfunc_model, python model", ["_evaluate_pyfunc_model"],
         lambda ctx: partial(ctx.m._evaluate_pyfunc_model, ctx.pyfunc_model, "zero_first",
                             ctx.frame), foreign=FRAMEWORKS, long=True, exempt=generator_fault(),
         crashes=[PROTOBUF_CRASH]),
    case("mlflow: _evaluate_onnx_model, stand-in backend", ["_evaluate_onnx_model"], _onnx),
    case("mlflow: _evaluate_pytorch_model, forward and another method",
         ["_evaluate_pytorch_model"], _pytorch, needs=("torch",), long=True,
         foreign=("torch", *FRAMEWORKS),
         converts=[("OutOfMemoryError", r"Failed to allocate a Tensor object",
                    "torch, for a tensor object it could not allocate")], crashes=[PROTOBUF_CRASH]),
    case("mlflow: _evaluate_tensorflow_model, stand-in model", ["_evaluate_tensorflow_model"],
         lambda ctx: partial(ctx.m._evaluate_tensorflow_model, ctx.tensorflow_like, "predict",
                             ctx.X)),
    # Stand-ins: short calls through all of evaluate_model's loop.
    case("mlflow: evaluate_model, stand-in model checked eagerly",
         ["evaluate_model", "extract_framework_type_from", "_make_loader",
          "_evaluate_basis_model"],
         lambda ctx: partial(ctx.m.evaluate_model, ctx.eager,
                             {"predict": [ctx.X, [1, 2, 3]], "as_list": [ctx.X],
                              "as_text": ["a", "b"]})),
    case("mlflow: evaluate_model, stand-in model checked per sample",
         ["evaluate_model", "_evaluate_pyfunc_model"],
         lambda ctx: partial(ctx.m.evaluate_model, ctx.lazy,
                             {"predict": ["x", ctx.X], "missing": []})),
    case("mlflow: evaluate_model refusing an output of another type", ["evaluate_model"],
         lambda ctx: partial(ctx.m.evaluate_model, ctx.eager,
                             {"predict": [ctx.X], "as_tuple": [ctx.X]})),
    case("mlflow: evaluate_model refusing inputs that are not a dict", ["evaluate_model"],
         lambda ctx: partial(ctx.m.evaluate_model, ctx.eager, [("predict", [ctx.X])])),
    case("mlflow: extract_framework_type_from without a known flavour",
         ["extract_framework_type_from"],
         # A new dict each call: the interpreter may leave one that failed to
         # show in its record of reprs in progress, showing as {...} for good
         # (foreign_faults.py repr).
         lambda ctx: lambda: ctx.m.extract_framework_type_from(
             ctx.standins.info({"keras": {}, "python_function": {}}))),
    case("mlflow: get_artifact_size_bytes of a local folder", ["get_artifact_size_bytes"],
         lambda ctx: partial(ctx.m.get_artifact_size_bytes, ctx.standins.run(),
                             ctx.standins.info(artifact_path=ctx.sized.as_uri())), exempt=generator_fault((13,))),
    case("mlflow: get_artifact_size_bytes in object storage, two pages (stand-in client)",
         ["get_artifact_size_bytes", "_resolve_model_artifact_uri"],
         lambda ctx: partial(ctx.m.get_artifact_size_bytes, ctx.standins.run(),
                             ctx.standins.info(artifact_path="s3://bucket/models/m"))),
    case("mlflow: get_artifact_size_bytes without a run", ["get_artifact_size_bytes"],
         lambda ctx: partial(ctx.m.get_artifact_size_bytes, None, ctx.standins.info())),
    case("mlflow: get_artifact_size_bytes refusing another scheme",
         ["get_artifact_size_bytes", "_resolve_model_artifact_uri"],
         lambda ctx: partial(ctx.m.get_artifact_size_bytes,
                             ctx.standins.run("gs://bucket/1/abc/artifacts"),
                             ctx.standins.info(artifact_path="m"))),
]


def _works(module):
    import standins
    from velkor.model_registry.values import ModelFramework

    assert list(module.EVALUATION_FUNC_MAP) == [
        ModelFramework.onnx, ModelFramework.pytorch, ModelFramework.pyfunc,
        ModelFramework.sklearn, ModelFramework.tensorflow, ModelFramework.xgboost]
    found = module.extract_framework_type_from(
        standins.info({"sklearn": {}, "python_function": {}}))
    assert found is ModelFramework.sklearn
    run = standins.run("file:///srv/mlruns/1/abc/artifacts")
    assert (module._resolve_model_artifact_uri(run, standins.info(artifact_path="m"))
            == "file:///srv/mlruns/1/abc/artifacts/m")


INIT = {
    MODULE: Init(("pathlib", "typing", "urllib.parse", "boto3", "mlflow", "mlflow.pyfunc", "numpy",
              "pandas", "mlflow.models.model", "velkor.model_registry.methods.common",
              "velkor.model_registry.values", "velkor.settings",
              "velkor.model_registry.methods.frameworks.common", "standins"), _works,
                 exempt=generator_fault((13,))),
}
