"""Random calls of every function of the pydantic compatibility module.

model_validate_file opens whatever path it gets: here every path and every
text that can reach it names something inside a temporary folder (the
working directory during these tests), and no int reaches it, since an int
path is a file descriptor (open(1) and then close would take stdout away)."""

import functools
import json

import pytest
from hypothesis import given
from hypothesis import strategies as st

from fuzzcalls import HOSTILE_CLASSES, any_text, calls, check_outcome, fuzz_settings
from fuzzcalls import leak_checked, native_callables, pydantic_models, values
from leakcheck import assert_no_leak
from velkor import modelshim
from velkor.inference_services.schemas import (
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsSorting,
)

CALLABLES = native_callables(modelshim)
FILE_READERS = {"model_validate_file"}
MODEL_CLASSES = [InferenceDatabaseRecordsFilter, InferenceDatabaseRecordsSorting]
FILES = {
    "sorting.json": json.dumps({"column_name": "é", "order_type": "desc"}).encode(),
    "filter.json": json.dumps({"column_name": "a", "match_type": "eq", "match_value": 1}).encode(),
    "list.json": b"[1, 2]",
    "broken.json": b'{"column_name": ',
    "latin1.json": '{"column_name": "é"}'.encode("latin-1"),
    "empty.json": b"",
}

model_values = st.one_of(st.sampled_from(MODEL_CLASSES), pydantic_models())


@pytest.fixture(scope="module")
def in_folder(tmp_path_factory):
    """The working directory is a folder holding FILES and a subfolder."""
    folder = tmp_path_factory.mktemp("modelshim-files")
    for name, content in FILES.items():
        (folder / name).write_bytes(content)
    (folder / "sub").mkdir()
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(folder)
        yield folder


def file_values(folder):
    """Values without ints, whose texts and paths all lie inside `folder`."""
    names = st.one_of(st.sampled_from([*FILES, "sub", "missing.json", ""]),
                      any_text.map(lambda t: t.replace("/", "_").lstrip(".") or "x"))
    paths = st.one_of(names, names.map(lambda n: str(folder / n)), names.map(folder.joinpath),
                      names.map(lambda n: n.encode("utf-8", "surrogatepass")))
    harmless = [cls for cls in HOSTILE_CLASSES if not hasattr(cls, "__index__")
                and not hasattr(cls, "__int__")]
    leaves = st.one_of(st.none(), st.floats(), paths, model_values,
                       st.builds(lambda cls: cls(), st.sampled_from(harmless)))
    return st.recursive(leaves, lambda inner: st.one_of(
        st.lists(inner, max_size=3), st.dictionaries(any_text, inner, max_size=3)), max_leaves=4)


@functools.cache  # building a strategy is slow
def value_strategy(name, folder):
    return file_values(folder) if name in FILE_READERS else values(model_values)


def test_every_function_is_reached():
    assert {"model_dump", "model_dump_json", "model_validate", "model_validate_json",
            "model_validate_file", "get_model_fields"} <= set(CALLABLES)


@pytest.mark.parametrize("name", sorted(CALLABLES))
@fuzz_settings()
@given(data=st.data())
def test_calls_return_or_raise_with_a_message(name, data, in_folder):
    fn = CALLABLES[name]
    args, kwargs = data.draw(calls(fn, value_strategy(name, in_folder)))
    check_outcome(fn, args, kwargs)


@pytest.mark.parametrize("name", sorted(CALLABLES))
@fuzz_settings(share=0.2)
@given(data=st.data())
def test_calls_do_not_leak(name, data, in_folder):
    fn = CALLABLES[name]
    args, kwargs = data.draw(calls(fn, value_strategy(name, in_folder)))
    leak_checked(assert_no_leak, fn, args, kwargs)
