"""Framework detection from a model's flavours, and the artifact URI of the
MLflow 2.x and 3.x layouts: stand-ins for the rules, real logged models for
what MLflow writes."""

from pathlib import Path
from urllib.parse import urlparse

import pytest

import standins
from standins import MLFLOW_MAJOR
from velkor.model_registry.methods.frameworks import mlflow as m
from velkor.model_registry.values import ModelFramework as F

DETECTED = [
    ({"whatever": {}}, F.pyfunc),  # a single flavour, whatever it is
    ({"python_function": {}}, F.pyfunc),
    ({"python_function": {}, "sklearn": {}}, F.sklearn),
    ({"onnx": {}, "pyfunc": {}}, F.onnx),  # the table's order decides
    ({"sklearn": {}, "pyfunc": {}}, F.pyfunc),
    ({"xgboost": {}, "tensorflow": {}, "python_function": {}}, F.tensorflow),
    ({F.xgboost: {}, "other": {}}, F.xgboost),
]


@pytest.mark.parametrize("flavors, expected", DETECTED)
def test_detection_by_flavours(flavors, expected):
    assert m.extract_framework_type_from(standins.info(flavors)) is expected


@pytest.mark.parametrize("flavors", [{}, {"keras": {"v": 1}, "python_function": {"x": [2]}}])
def test_no_known_flavour_is_an_error_showing_them_all(flavors):
    with pytest.raises(RuntimeError) as caught:
        m.extract_framework_type_from(model_info=standins.info(flavors))
    assert str(caught.value) == f"not found framework evaluation class: model_info.flavors={flavors!r}"


def test_detection_reads_the_table_and_the_enumeration_at_each_call(monkeypatch):
    both = standins.info({"sklearn": {}, "xgboost": {}})
    assert m.extract_framework_type_from(both) is F.sklearn
    reordered = dict(reversed(list(m.EVALUATION_FUNC_MAP.items())))
    monkeypatch.setattr(m, "EVALUATION_FUNC_MAP", reordered)
    assert m.extract_framework_type_from(both) is F.xgboost

    class Frameworks:
        pyfunc = "the rebound pyfunc"

    monkeypatch.setattr(m, "ModelFramework", Frameworks)
    assert m.extract_framework_type_from(standins.info({"any": 1})) == "the rebound pyfunc"


ROOT = "file:///srv/mlruns/1/abc/artifacts"

RESOLVED = [
    ("m", ROOT, ROOT + "/m"),
    ("m", ROOT + "/", ROOT + "//m"),  # no normalisation
    ("models/m", ROOT, ROOT + "/models/m"),
    ("", ROOT, ROOT + "/"),
    ("./m", ROOT, ROOT + "/./m"),
]


@pytest.mark.parametrize("artifact_path, root, expected", RESOLVED)
def test_mlflow2_paths_join_the_run_root(artifact_path, root, expected):
    resolved = m._resolve_model_artifact_uri(standins.run(root), standins.info(artifact_path=artifact_path))
    assert resolved == expected and type(resolved) is str


@pytest.mark.parametrize(
    "artifact_path",
    ["s3://models/7/m-1/artifacts", "file:///srv/models/m-2/artifacts", "/srv/models/m"],
)
def test_absolute_uris_and_paths_come_back_unchanged_without_reading_the_run(artifact_path):
    model_info = standins.info(artifact_path=artifact_path)
    assert m._resolve_model_artifact_uri(run=None, model_info=model_info) is artifact_path


@pytest.mark.parametrize(
    "artifact_path",
    [
        "mlflow-artifacts:/1/models/m-1/artifacts",  # a tracking server that serves artifacts
        "dbfs:/databricks/mlflow/m",
        "file:/srv/models/m",
        "a+b.c-d:/x",
        "Z9:/x",
    ],
)
def test_uris_with_a_scheme_and_one_slash_come_back_unchanged(artifact_path):
    model_info = standins.info(artifact_path=artifact_path)
    assert m._resolve_model_artifact_uri(run=None, model_info=model_info) is artifact_path


@pytest.mark.parametrize("artifact_path", ["1a:/x", "a_b:/x", ":/x", "c:x", "a:", "é:/x", "m:"])
def test_other_colons_are_part_of_a_relative_path(artifact_path):
    resolved = m._resolve_model_artifact_uri(standins.run(ROOT), standins.info(artifact_path=artifact_path))
    assert resolved == f"{ROOT}/{artifact_path}"


def test_resolving_fails_like_the_concatenation():
    with pytest.raises(TypeError, match=r'can only concatenate str \(not "NoneType"\) to str'):
        m._resolve_model_artifact_uri(standins.run(), standins.info(artifact_path=None))
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'info'"):
        m._resolve_model_artifact_uri(None, standins.info(artifact_path="m"))

    class Text(str):
        pass

    with pytest.raises(TypeError, match="^Expected str, got Text$"):
        m._resolve_model_artifact_uri(None, standins.info(artifact_path=Text("s3://b/k")))


LOGGED = [
    pytest.param("sklearn_logged", F.sklearn, marks=pytest.mark.mlflow2),
    pytest.param("pyfunc_logged", F.pyfunc, marks=pytest.mark.mlflow2),
    ("xgboost_logged", F.xgboost),
    ("pytorch_logged", F.pytorch),
    ("onnx_logged", F.onnx),
    ("tensorflow_logged", F.tensorflow),
]


@pytest.mark.parametrize("fixture, expected", LOGGED)
def test_detection_of_real_logged_models(request, fixture, expected):
    logged = request.getfixturevalue(fixture)
    assert m.extract_framework_type_from(logged.info) is expected


@pytest.mark.mlflow2
@pytest.mark.parametrize("fixture", ["sklearn_logged", "pyfunc_logged"])
def test_the_artifact_uri_of_a_real_logged_model(request, fixture):
    logged = request.getfixturevalue(fixture)
    uri = m._resolve_model_artifact_uri(logged.run, logged.info)
    if MLFLOW_MAJOR >= 3:
        assert uri == logged.info.artifact_path and uri.startswith("file://")
    else:
        assert "://" not in logged.info.artifact_path
        assert uri == f"{logged.run.info.artifact_uri}/{logged.info.artifact_path}"
    assert (Path(urlparse(uri).path) / "MLmodel").is_file()
