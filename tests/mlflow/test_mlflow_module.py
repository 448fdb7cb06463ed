"""The module as a whole: what its initialisation binds and in which order,
its function objects, the framework table, and what importing it imports."""

import importlib.util
import pathlib
import re
import typing
import urllib.parse

import boto3
import mlflow
import mlflow.models.model
import mlflow.pyfunc
import numpy
import pandas
import pytest

import velkor.model_registry.methods.common as methods_common
import velkor.model_registry.methods.frameworks.common as frameworks_common
import velkor.settings
from standins import MODULE_PATH
from velkor.model_registry.methods.frameworks import mlflow as m
from velkor.model_registry.values import ModelFramework

BOUND_IN_ORDER = [
    ("Path", pathlib.Path),
    ("Any", typing.Any),
    ("Callable", typing.Callable),
    ("Dict", typing.Dict),
    ("Final", typing.Final),
    ("Optional", typing.Optional),
    ("Tuple", typing.Tuple),
    ("Union", typing.Union),
    ("urlparse", urllib.parse.urlparse),
    ("boto3", boto3),
    ("mlflow", mlflow),
    ("PyFuncModel", mlflow.pyfunc.PyFuncModel),
    ("np", numpy),
    ("pd", pandas),
    ("ModelInfo", mlflow.models.model.ModelInfo),
    ("ModelInputsSample", methods_common.ModelInputsSample),
    ("ModelOutputsSample", methods_common.ModelOutputsSample),
    ("is_supported_primitive_class", methods_common.is_supported_primitive_class),
    ("ModelFramework", ModelFramework),
    ("MLFlowModelRegistryData", velkor.settings.MLFlowModelRegistryData),
    ("settings", velkor.settings.settings),
    ("has_method_names", frameworks_common.has_method_names),
    ("_make_loader", None),
    ("_resolve_model_artifact_uri", None),
    ("_evaluate_pyfunc_model", None),
    ("_evaluate_basis_model", None),
    ("_evaluate_onnx_model", None),
    ("_evaluate_pytorch_model", None),
    ("_evaluate_tensorflow_model", None),
    ("extract_framework_type_from", None),
    ("get_artifact_size_bytes", None),
    ("evaluate_model", None),
    ("EVALUATION_FUNC_MAP", None),
]


def test_initialisation_binds_the_names_in_order():
    names = [n for n in vars(m) if not (n.startswith("__") and n.endswith("__"))]
    assert names == [name for name, _ in BOUND_IN_ORDER]
    for name, value in BOUND_IN_ORDER:
        if value is not None:
            assert getattr(m, name) is value, name
    assert list(vars(m))[-1] == "__test__"
    assert m.__test__ == {}
    assert m.__doc__ is None


EVALUATOR_ANNOTATIONS = {
    "method_name": "str",
    "sample": "Union[pd.DataFrame, np.ndarray, pd.Series, str, bytes]",
    "return": "ModelOutputsSample",
}

FUNCTIONS = {
    "_make_loader": ({"framework": "str", "return": "Callable[..., Any]"}, None),
    "_resolve_model_artifact_uri": (
        {"run": "'mlflow.ActiveRun'", "model_info": "ModelInfo", "return": "str"},
        None,
    ),
    "_evaluate_pyfunc_model": ({"model": "PyFuncModel", **EVALUATOR_ANNOTATIONS}, None),
    "_evaluate_basis_model": ({"model": "Any", **EVALUATOR_ANNOTATIONS}, None),
    "_evaluate_onnx_model": ({"model": "Any", **EVALUATOR_ANNOTATIONS}, None),
    "_evaluate_pytorch_model": ({"model": "Any", **EVALUATOR_ANNOTATIONS}, None),
    "_evaluate_tensorflow_model": ({"model": "Any", **EVALUATOR_ANNOTATIONS}, None),
    "extract_framework_type_from": (
        {"model_info": "ModelInfo", "return": "ModelFramework"},
        "framework type 을 추출한다.",
    ),
    "get_artifact_size_bytes": (
        {"run": "Optional[mlflow.ActiveRun]", "model_info": "ModelInfo", "return": "int"},
        "calculate artifact byte size.",
    ),
    "evaluate_model": (
        {"model_info": "ModelInfo", "inputs_sample": "ModelInputsSample",
         "return": "ModelOutputsSample"},
        "runtime model verification 작업으로 evaluate (입력 샘플 추론) 를 수행한다.",
    ),
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_objects(name):
    annotations, doc = FUNCTIONS[name]
    fn = getattr(m, name)
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, name, MODULE_PATH)
    assert fn.__annotations__ == annotations
    assert list(fn.__annotations__) == list(annotations)  # parameter order, "return" last
    assert fn.__code__.co_varnames == tuple(k for k in annotations if k != "return")
    assert fn.__defaults__ is None
    assert fn.__globals__ is vars(m)
    if doc is not None or name.startswith("_evaluate"):
        assert fn.__doc__ == doc


HANGUL = re.compile("[\uac00-\ud7a3]")


def test_make_loader_docstring_gives_its_reason_in_korean():
    first, blank, *reason = m._make_loader.__doc__.split("\n")
    assert first == "Lazily import ``mlflow.<framework>`` and call ``load_model``."
    assert blank == ""
    assert m._make_loader.__doc__.endswith("\n    ")
    lines, last = reason[:-1], reason[-1]
    assert last == "    " and len(lines) == 3
    assert all(line.startswith("    ") and HANGUL.search(line) for line in lines)
    assert "``mlflow.tensorflow``" in m._make_loader.__doc__


def test_resolve_docstring_names_both_layouts_in_korean():
    summary, blank, v2, v3, last = m._resolve_model_artifact_uri.__doc__.split("\n")
    assert HANGUL.search(summary) and "artifact_path" in summary and "URI" in summary
    assert blank == "" and last == "    "
    assert v2.startswith("    - mlflow 2.x:") and HANGUL.search(v2) and "artifact_uri" in v2
    assert v3.startswith("    - mlflow 3.x:") and "file://" in v3 and "s3://" in v3


def test_the_table_maps_each_framework_in_detection_order():
    table = m.EVALUATION_FUNC_MAP
    assert type(table) is dict
    assert list(table) == [
        ModelFramework.onnx,
        ModelFramework.pytorch,
        ModelFramework.pyfunc,
        ModelFramework.sklearn,
        ModelFramework.tensorflow,
        ModelFramework.xgboost,
    ]
    assert [(lazy, evaluate.__name__) for lazy, evaluate, _ in table.values()] == [
        (True, "_evaluate_onnx_model"),
        (False, "_evaluate_pytorch_model"),
        (True, "_evaluate_pyfunc_model"),
        (False, "_evaluate_basis_model"),
        (False, "_evaluate_tensorflow_model"),
        (False, "_evaluate_basis_model"),
    ]
    for lazy, evaluate, load in table.values():
        assert type(table[ModelFramework.onnx]) is tuple and lazy in (True, False)
        assert evaluate is getattr(m, evaluate.__name__)
        assert load.__qualname__ == "_make_loader.<locals>.loader"
        assert load.__closure__ is not None
    sklearn, xgboost = table[ModelFramework.sklearn], table[ModelFramework.xgboost]
    assert sklearn[1] is xgboost[1]
    assert sklearn[2] is not xgboost[2]
    assert len({id(load) for _, _, load in table.values()}) == 6


FLAVOURS = ["mlflow.onnx", "mlflow.pytorch", "mlflow.sklearn", "mlflow.tensorflow",
            "mlflow.xgboost", "mlflow.keras"]
FRAMEWORKS = ["onnx", "onnxruntime", "torch", "tensorflow", "keras", "sklearn", "xgboost"]


@pytest.mark.mlflow2
def test_importing_the_module_imports_no_flavour_and_no_framework(run_python):
    # mlflow.tensorflow imports TensorFlow, which the MLflow 2 environment lacks.
    flavour = "tensorflow" if importlib.util.find_spec("tensorflow") else "sklearn"
    proc = run_python(
        f"""
        FLAVOURS, FRAMEWORKS = {FLAVOURS!r}, {FRAMEWORKS!r}
        loaded = lambda names: sorted(n for n in names if n in sys.modules)
        from velkor.model_registry.methods.frameworks import mlflow as m
        report = {{"flavours": loaded(FLAVOURS), "frameworks": loaded(FRAMEWORKS),
                   "pyfunc": "mlflow.pyfunc" in sys.modules}}
        m._make_loader("{flavour}")
        report["after making a loader"] = loaded(FLAVOURS)
        load = m.EVALUATION_FUNC_MAP[m.ModelFramework.{flavour}][2]
        try:
            load("file:///nonexistent/velkor/model")
        except Exception as exc:
            report["first load"] = type(exc).__name__
        report["after first load"] = loaded(FLAVOURS)
        flavour = sys.modules["mlflow.{flavour}"]
        flavour.load_model = lambda uri: "from the loaded module: " + uri
        report["second load"] = load("u")
        report["same module"] = sys.modules["mlflow.{flavour}"] is flavour
        print(json.dumps(report))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.result == {
        "flavours": [],
        "frameworks": [],
        "pyfunc": True,
        "after making a loader": [],
        "first load": proc.result.get("first load"),
        "after first load": [f"mlflow.{flavour}"],
        "second load": "from the loaded module: u",
        "same module": True,
    }
    assert proc.result["first load"] is not None


BROKEN_IMPORTS = {
    "a framework member missing": (
        """
        import enum
        import velkor.model_registry.values as values
        class Partial(str, enum.Enum):
            onnx = "onnx"; pytorch = "pytorch"; pyfunc = "pyfunc"
            sklearn = "sklearn"; tensorflow = "tensorflow"
        saved, values.ModelFramework = values.ModelFramework, Partial
        """,
        "values.ModelFramework = saved",
        "AttributeError",
        "xgboost",
    ),
    "boto3 missing": (
        "saved = sys.modules.pop('boto3', None); sys.modules['boto3'] = None",
        "del sys.modules['boto3']",
        "ModuleNotFoundError",
        "boto3",
    ),
    "a host name missing": (
        """
        import velkor.model_registry.methods.frameworks.common as common
        saved = common.has_method_names; del common.has_method_names
        """,
        "common.has_method_names = saved",
        "ImportError",
        "cannot import name 'has_method_names'",
    ),
}


@pytest.mark.parametrize("case", BROKEN_IMPORTS)
def test_a_failed_initialisation_reports_and_leaves_nothing(run_python, case):
    break_it, mend_it, error, text = BROKEN_IMPORTS[case]
    proc = run_python(
        f"""
        import textwrap, traceback
        exec(textwrap.dedent({break_it!r}))
        try:
            import velkor.model_registry.methods.frameworks.mlflow
        except Exception as exc:
            report = failure(exc)
            report["entries"] = [e.name for e in traceback.extract_tb(exc.__traceback__)]
        report["left in sys.modules"] = "{MODULE_PATH}" in sys.modules
        exec(textwrap.dedent({mend_it!r}))
        from velkor.model_registry.methods.frameworks import mlflow as m
        report["then"] = sorted(k.value for k in m.EVALUATION_FUNC_MAP)
        print(json.dumps(report))
        """
    )
    assert proc.returncode == 0, proc.stderr
    report = proc.result
    assert report["type"] == error
    assert text in report["message"]
    assert f"init {MODULE_PATH}" in report["entries"]
    assert report["left in sys.modules"] is False
    assert report["then"] == sorted(f.value for f in ModelFramework)
