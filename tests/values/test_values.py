"""The inference service's enumerations."""

import subprocess
import sys

import pytest

from leakcheck import assert_no_leak
from velkor.common.enum_ import StrEnum
from velkor.inference_services import values
from velkor.inference_services.values import (
    InferenceDatabaseRecordsMatchType as Match,
    InferenceDatabaseRecordsSortOrderType as Order,
    InferenceServiceLoggerType as Logger,
)

ENUMS = [
    (
        Logger,
        "Enum class for inference service logger types",
        [("external", "External logger type"), ("internal", "Internal logger type")],
    ),
    (
        Match,
        "Enum class for database query match types",
        [
            ("eq", "Equal to"),
            ("like", "Pattern matching using LIKE operator"),
            ("gt", "Greater than"),
            ("lt", "Less than"),
            ("gte", "Greater than or equal to"),
            ("lte", "Less than or equal to"),
            ("ne", "Not equal to"),
        ],
    ),
    (Order, "Enum class for sort order types", [("asc", "Ascending order"), ("desc", "Descending order")]),
]


@pytest.mark.parametrize("cls, summary, members", ENUMS, ids=lambda v: getattr(v, "__name__", None))
def test_enumeration(cls, summary, members):
    assert cls.__bases__ == (StrEnum,)
    assert (cls.__module__, cls.__qualname__) == ("velkor.inference_services.values", cls.__name__)
    assert [(m.name, m.value) for m in cls] == [(name, name) for name, _ in members]
    assert all(type(m.value) is str and m == m.name for m in cls)
    doc = "".join(f"    {name} : str\n        {text}\n" for name, text in members)
    assert cls.__doc__ == f"{summary}\n\n    Attributes\n    ----------\n{doc}    "


def test_member_behaviour():
    assert Match.eq == "eq" and Match("like") is Match.like
    assert Order("asc") is Order["asc"] is Order.asc
    assert str(Logger.internal) == repr(Logger.internal) == "internal"
    assert (Match.has_value("gte"), Match.has_value("GTE")) == (True, False)
    assert (Order.has_value("desc"), Order.has_value("descending")) == (True, False)


def test_module_globals():
    names = [n for n in vars(values) if not n.startswith("__") or n == "__test__"]
    assert names == [
        "StrEnum",
        "auto",
        "InferenceServiceLoggerType",
        "InferenceDatabaseRecordsMatchType",
        "InferenceDatabaseRecordsSortOrderType",
        "__test__",
    ]
    assert values.__test__ == {} and values.StrEnum is StrEnum


@pytest.mark.parametrize(
    "prelude, expected",
    [
        ("", "velkor.common.enum_ imported"),
        (
            "import velkor.common.enum_ as e; del e.auto",
            "ImportError: cannot import name 'auto'",
        ),
    ],
    ids=["imports-enum_", "missing-auto"],
)
def test_import(prelude, expected):
    code = f"""
import sys
{prelude}
try:
    import velkor.inference_services.values
    print("velkor.common.enum_ imported" if "velkor.common.enum_" in sys.modules else "no")
except Exception as exc:
    import traceback
    print(f"{{type(exc).__name__}}: {{exc}}", traceback.extract_tb(exc.__traceback__)[-1].name)
"""
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, cwd="/")
    assert expected in out.stdout, out.stderr
    if "Error" in expected:
        assert out.stdout.split()[-1] == "velkor.inference_services.values"


def test_has_value_does_not_leak():
    assert_no_leak(Match.has_value, "like")
    assert_no_leak(Match.has_value, Match.like, expect=TypeError)
