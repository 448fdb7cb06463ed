import pytest

from velkor.model_registry.methods.common import is_supported_primitive_class
from velkor.model_registry.methods.frameworks.common import has_method_names


def _numpy_array():
    np = pytest.importorskip("numpy")
    return np.array([1, 2])


def _pandas_frame():
    pd = pytest.importorskip("pandas")
    return pd.DataFrame({"a": [1]})


def _pandas_series():
    pd = pytest.importorskip("pandas")
    return pd.Series([1])


class _StrSubclass(str):
    pass


@pytest.mark.parametrize(
    "make_output, expected",
    [
        (_numpy_array, True),
        (_pandas_frame, True),
        (_pandas_series, True),
        (lambda: "text", True),
        (lambda: _StrSubclass("text"), True),
        (lambda: b"raw", True),
        (lambda: bytearray(b"raw"), False),
        (lambda: [1, 2], False),
        (lambda: {"a": [1]}, False),
        (lambda: 1.5, False),
        (lambda: None, False),
    ],
    ids=[
        "ndarray", "DataFrame", "Series", "str", "str-subclass", "bytes",
        "bytearray", "list", "dict", "float", "None",
    ],
)
def test_is_supported_primitive_class(make_output, expected):
    assert is_supported_primitive_class(make_output()) is expected


class Model:
    label = "not callable"

    def predict(self, inputs):
        return inputs

    def predict_proba(self, inputs):
        return inputs


@pytest.mark.parametrize("names", [[], ["predict"], ["predict", "predict_proba"]])
def test_has_method_names_accepts_present_methods(names):
    assert has_method_names(Model(), names) is None


@pytest.mark.parametrize(
    "names, message",
    [
        (["fit"], "'Model' object has no method 'fit'"),
        (["label"], "'Model' object has no method 'label'"),
        (["predict", "fit", "label"], "'Model' object has no methods 'fit', 'label'"),
    ],
    ids=["missing", "not-callable", "several"],
)
def test_has_method_names_names_missing_methods(names, message):
    with pytest.raises(AttributeError) as caught:
        has_method_names(Model(), names)
    assert str(caught.value) == message
