"""The module as a whole: what its initialisation binds and in which order,
its function objects, the framework table, and what importing it imports."""

import json
import pathlib
import re
import subprocess
import sys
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
from patience import patience
from standins import MODULE_PATH, SOURCE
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


def test_initialisation_binds_the_names_in_order(initialisations):
    # Read in a fresh interpreter: tests here rebind and delete globals, and a
    # restored global goes to the end of the module dict.
    assert initialisations["names"] == [name for name, _ in BOUND_IN_ORDER]
    assert initialisations["last"] == "__test__"
    for name, value in BOUND_IN_ORDER:
        if value is not None:
            assert getattr(m, name) is value, name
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
    # Any flavour shows the lazy load; scikit-learn's is in every environment
    # and imports in seconds (TensorFlow's takes minutes under emulation).
    flavour = "sklearn"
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


# What importing the module meets, and where its initialisation must stop:
# (what is broken, the Python that breaks it, the error, a text of the
# message, a text of the body's statement that fails).
BLOCKED = [
    ("pathlib", "from_pathlib"),
    ("typing", "from_typing"),
    ("urllib.parse", "from_urllib_parse"),
    ("boto3", "import_boto3"),
    ("mlflow", "import_mlflow"),
    ("mlflow.pyfunc", "from_mlflow_pyfunc"),
    ("numpy", "import_numpy"),
    ("pandas", "import_pandas"),
    ("mlflow.models.model", "from_mlflow_model"),
    ("velkor.model_registry.methods.common", "from_methods_common"),
    ("velkor.model_registry.values", "from_values"),
    ("velkor.settings", "from_settings"),
    ("velkor.model_registry.methods.frameworks.common", "from_frameworks_common"),
]

# Host enumerations that fail the table as it is built: a member missing or
# unhashable, and members whose look-up changes the module's own globals.
TABLE_BREAKERS = {
    "member missing": (
        "class Frameworks:\n"
        "    onnx, pytorch, pyfunc, sklearn, tensorflow = FRAMEWORKS[:5]",
        "AttributeError", "xgboost",
    ),
    "member unhashable": (
        "class Frameworks:\n"
        "    onnx, pytorch, pyfunc, sklearn, tensorflow, xgboost = FRAMEWORKS\n"
        "    pytorch = ['pytorch']",
        "TypeError", "unhashable type: 'list'",
    ),
    "enumeration unbound": (
        "Frameworks = meddling('pytorch', lambda g: g.pop('ModelFramework'))",
        "NameError", "name 'ModelFramework' is not defined",
    ),
    "evaluator unbound": (
        "Frameworks = meddling('pytorch', lambda g: g.pop('_evaluate_pytorch_model'))",
        "NameError", "name '_evaluate_pytorch_model' is not defined",
    ),
    "loader maker unbound": (
        "Frameworks = meddling('sklearn', lambda g: g.pop('_make_loader'))",
        "NameError", "name '_make_loader' is not defined",
    ),
    "loader maker failing": (
        "Frameworks = meddling('sklearn', lambda g: g.update(_make_loader=lambda f: 1 / 0))",
        "ZeroDivisionError", "division by zero",
    ),
}

INITIALISATIONS = """
import importlib, traceback
MODULE = {module!r}
BLOCKED, TABLE_BREAKERS = {blocked!r}, {breakers!r}
FRAMEWORKS = ["onnx", "pytorch", "pyfunc", "sklearn", "tensorflow", "xgboost"]
for name in [name for name, _ in BLOCKED]:
    importlib.import_module(name)
import velkor.model_registry.values as values


def meddling(member, change):
    # Looking the member up changes the module being initialised.
    class Meta(type):
        def __getattribute__(cls, name):
            if name == member:
                change(vars(sys.modules[MODULE]))
            return type.__getattribute__(cls, name)
    return Meta("Frameworks", (), dict(zip(FRAMEWORKS, FRAMEWORKS)))


def attempt():
    try:
        importlib.import_module(MODULE)
    except Exception as exc:
        entries = [(e.name, e.lineno) for e in traceback.extract_tb(exc.__traceback__)]
        return {{"type": type(exc).__name__, "message": str(exc), "entries": entries,
                 "left in sys.modules": MODULE in sys.modules}}
    return None


report = {{"blocked": {{}}, "table": {{}}}}
for name, _ in BLOCKED:
    saved, sys.modules[name] = sys.modules[name], None
    report["blocked"][name] = attempt()
    sys.modules[name] = saved
real = values.ModelFramework
for case, (source, _, _) in TABLE_BREAKERS.items():
    scope = dict(globals())
    exec(source, scope)
    values.ModelFramework = scope["Frameworks"]
    report["table"][case] = attempt()
values.ModelFramework = real
module = importlib.import_module(MODULE)
report["names"] = [n for n in vars(module) if not (n.startswith("__") and n.endswith("__"))]
report["last"] = list(vars(module))[-1]
print(json.dumps(report))
"""


@pytest.fixture(scope="module")
def initialisations(tmp_path_factory):
    """One fresh interpreter imports the module under each fault, then for good."""
    script = "import json, sys\n" + INITIALISATIONS.format(
        module=MODULE_PATH, blocked=BLOCKED, breakers=TABLE_BREAKERS)
    proc = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True,
                          cwd=tmp_path_factory.mktemp("initialisations"), timeout=patience(300))
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def assert_failed_initialisation(report, error, text, statement, source_line):
    assert report is not None, "the import succeeded"
    assert report["type"] == error and text in report["message"], report
    assert report["left in sys.modules"] is False
    init = [line for name, line in report["entries"] if name == f"init {MODULE_PATH}"]
    assert len(init) == 1, report["entries"]
    assert statement in source_line(SOURCE, init[0])


@pytest.mark.parametrize("blocked, statement", BLOCKED)
def test_initialisation_stops_at_a_missing_import(initialisations, source_line, blocked, statement):
    assert_failed_initialisation(initialisations["blocked"][blocked], "ModuleNotFoundError",
                                 f"import of {blocked} halted", statement, source_line)


@pytest.mark.parametrize("case", TABLE_BREAKERS)
def test_initialisation_stops_when_the_table_cannot_be_built(initialisations, source_line, case):
    _, error, text = TABLE_BREAKERS[case]
    assert_failed_initialisation(initialisations["table"][case], error, text,
                                 "EVALUATION_FUNC_MAP", source_line)
