import pytest

values = pytest.importorskip("velkor.inference_services.values")

from velkor.inference_services.schemas import (  # noqa: E402
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsMatchType,
    InferenceDatabaseRecordsSorting,
)

MatchType = values.InferenceDatabaseRecordsMatchType
SortOrder = values.InferenceDatabaseRecordsSortOrderType


class _Column(str):
    pass


def test_match_type_is_reexported():
    assert InferenceDatabaseRecordsMatchType is MatchType


@pytest.mark.parametrize("match_type", ["eq", "like", "gt", "lt", "gte", "lte", "ne"])
@pytest.mark.parametrize("given", ["name", "member"])
def test_filter_holds_match_type_member(match_type, given):
    raw = match_type if given == "name" else MatchType[match_type]
    record_filter = InferenceDatabaseRecordsFilter(
        column_name="score", match_type=raw, match_value=3
    )
    assert record_filter.match_type == MatchType[match_type]
    assert {MatchType[match_type]: "op"}[record_filter.match_type] == "op"
    assert record_filter.match_value == 3


@pytest.mark.parametrize("model", ["filter", "sorting"])
def test_column_name_is_exactly_str(model):
    if model == "filter":
        built = InferenceDatabaseRecordsFilter(
            column_name=_Column("score"), match_type="eq", match_value=None
        )
    else:
        built = InferenceDatabaseRecordsSorting(column_name=_Column("score"))
    assert type(built.column_name) is str
    assert built.column_name == "score"


@pytest.mark.parametrize(
    "kwargs, expected",
    [({}, "asc"), ({"order_type": "desc"}, "desc"), ({"order_type": SortOrder.desc}, "desc")],
)
def test_sorting_order(kwargs, expected):
    sorting = InferenceDatabaseRecordsSorting(column_name="created_at", **kwargs)
    assert sorting.order_type.value == expected


@pytest.mark.parametrize(
    "kwargs",
    [
        {"column_name": "score", "match_type": "eq"},
        {"column_name": "score", "match_type": "between", "match_value": 1},
    ],
    ids=["no-match-value", "unknown-match-type"],
)
def test_filter_rejects_invalid_input(kwargs):
    with pytest.raises(ValueError):
        InferenceDatabaseRecordsFilter(**kwargs)
