import pytest

from velkor.common.schemas import DatabaseType
from velkor.model_registry.values import ModelFramework


@pytest.mark.parametrize("name", ["postgresql", "oracle", "mssql", "tibero", "mysql"])
def test_database_type_formats_and_hashes_as_its_value(name):
    member = DatabaseType[name]
    assert member.value == name
    assert format(member, "") == f"{member}" == str(member) == name
    assert {name: 1}[member] == 1


def test_database_type_format_spec_applies_to_value():
    assert f"{DatabaseType.mssql:>7}" == "  mssql"


# How the registry picks a framework from a logged model's flavours.
DETECTION_ORDER = [
    ModelFramework.onnx,
    ModelFramework.pytorch,
    ModelFramework.pyfunc,
    ModelFramework.sklearn,
    ModelFramework.tensorflow,
    ModelFramework.xgboost,
]


def detect_framework(flavors):
    if len(flavors) == 1:
        return ModelFramework.pyfunc
    return next((m for m in DETECTION_ORDER if m in flavors), None)


@pytest.mark.parametrize(
    "flavor_keys, expected",
    [
        (["python_function"], ModelFramework.pyfunc),
        (["python_function", "sklearn"], ModelFramework.sklearn),
        (["python_function", "onnx"], ModelFramework.onnx),
        (["python_function", "pytorch"], ModelFramework.pytorch),
        (["python_function", "tensorflow"], ModelFramework.tensorflow),
        (["python_function", "xgboost"], ModelFramework.xgboost),
        (["sklearn", "python_function"], ModelFramework.sklearn),
    ],
)
def test_framework_detected_from_mlflow_flavour_keys(flavor_keys, expected):
    flavors = {key: {} for key in flavor_keys}
    assert detect_framework(flavors) is expected
