"""The forwarding functions on real pydantic models: the installed version
decides which method is called, options reach pydantic, results are tested,
and errors come back unchanged."""

import json
import traceback
import warnings

import pydantic
import pytest

from leakcheck import assert_no_leak
from shim_models import (
    ERRORS_GROW_REASON,
    PERSON_DUMP,
    PERSON_INPUT,
    PYDANTIC1_ERRORS_GROW,
    V2,
    Address,
    Person,
    expected_call,
)
from velkor import modelshim

FUNCTIONS = [
    "model_dump",
    "model_dump_json",
    "model_validate",
    "model_validate_json",
    "model_validate_file",
    "get_model_fields",
]


@pytest.fixture
def person():
    return Person(**PERSON_INPUT)


@pytest.fixture
def person_file(tmp_path):
    path = tmp_path / "person.json"
    path.write_text(json.dumps(PERSON_INPUT), encoding="utf-8")
    return path


def arguments(function, person, person_file):
    """Ordinary arguments for each function."""
    return {
        "model_dump": (person,),
        "model_dump_json": (person,),
        "model_validate": (Person, PERSON_INPUT),
        "model_validate_json": (Person, json.dumps(PERSON_INPUT)),
        "model_validate_file": (Person, str(person_file)),
        "get_model_fields": (Person,),
    }[function]


def entry_names(exc):
    return [e.name for e in traceback.extract_tb(exc.__traceback__)]


def test_round_trip_through_nested_model_aliases_and_validator(person):
    model = modelshim.model_validate(Person, PERSON_INPUT)
    assert type(model) is Person and type(model.address) is Address
    assert model == person and model.address.city == "Zürich"
    assert modelshim.model_dump(model) == PERSON_DUMP
    text = modelshim.model_dump_json(model)
    assert type(text) is str and json.loads(text) == PERSON_DUMP
    by_alias = modelshim.model_dump_json(model, by_alias=True)
    assert modelshim.model_validate_json(Person, by_alias) == person
    assert modelshim.model_validate_json(Person, by_alias.encode()) == person


@pytest.mark.parametrize(
    "options, expected",
    [
        (
            {"exclude": {"tags", "nickname"}},
            {"name": "Ann", "age": 41, "address": PERSON_DUMP["address"]},
        ),
        ({"include": {"address": {"zip_code"}}}, {"address": {"zip_code": "8001"}}),
        (
            {"by_alias": True, "include": {"nickname", "address"}},
            {"nick": "annie", "address": {"city": "Zürich", "zipCode": "8001"}},
        ),
        ({"by_alias": False, "exclude_none": True, "include": {"nickname"}}, {"nickname": "annie"}),
    ],
    ids=["exclude", "nested-include", "by_alias", "two-flags"],
)
def test_options_reach_pydantic(person, options, expected):
    assert modelshim.model_dump(person, **options) == expected
    text = modelshim.model_dump_json(person, **options)
    assert json.loads(text) == expected
    # The very text pydantic itself writes with these options.
    assert text == getattr(person, expected_call("model_dump_json"))(**options)
    # The instance by keyword, options after it.
    assert modelshim.model_dump(instance=person, **options) == expected


# Options both versions' JSON methods take (pydantic 1 hands the ones it does
# not know to json.dumps), in call order.
JSON_OPTIONS = {
    "indent": 2,
    "include": None,
    "exclude": {"tags"},
    "by_alias": True,
    "exclude_unset": False,
    "exclude_defaults": False,
    "exclude_none": True,
    **(
        {"round_trip": False, "warnings": True, "fallback": None, "serialize_as_any": False}
        if V2
        else {
            "models_as_dict": True,
            "sort_keys": False,
            "ensure_ascii": False,
            "skip_defaults": None,
        }
    ),
}


@pytest.mark.parametrize("count", [1, 8, 9, len(JSON_OPTIONS)])
def test_any_number_of_options(person, count):
    options = dict(list(JSON_OPTIONS.items())[:count])
    text = modelshim.model_dump_json(person, **options)
    assert text == getattr(person, expected_call("model_dump_json"))(**options)
    assert text.startswith("{\n  ")
    if count > 2:
        assert "tags" not in json.loads(text)
    if count > 3:
        assert json.loads(text)["address"] == {"city": "Zürich", "zipCode": "8001"}
    assert_no_leak(modelshim.model_dump_json, person, **options)


def test_options_are_passed_on_unchanged(person):
    options = {"exclude": {"tags"}}
    modelshim.model_dump(person, **options)
    assert options == {"exclude": {"tags"}}
    with pytest.raises(TypeError, match="no_such_option"):
        modelshim.model_dump(person, no_such_option=True)  # pydantic itself refuses it


def test_get_model_fields_is_the_models_own_mapping():
    fields = modelshim.get_model_fields(Person)
    assert fields is getattr(Person, expected_call("get_model_fields"))
    assert list(fields) == ["name", "age", "address", "tags", "nickname"]
    assert fields["nickname"].alias == "nick"


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda p: modelshim.model_dump(p, p),
            "model_dump() takes exactly 1 positional argument (2 given)",
        ),
        (
            lambda p: modelshim.model_dump(),
            "model_dump() takes exactly 1 positional argument (0 given)",
        ),
        (
            lambda p: modelshim.model_dump_json(p, 1),
            "model_dump_json() takes exactly 1 positional argument (2 given)",
        ),
        (
            lambda p: modelshim.model_validate(Person, data={}, strict=True),
            "model_validate() got an unexpected keyword argument 'strict'",
        ),
        (
            lambda p: modelshim.model_validate_json(Person, {}, raw_data=""),
            "model_validate_json() got multiple values for keyword argument 'raw_data'",
        ),
        (
            lambda p: modelshim.model_validate_file(Person),
            "model_validate_file() takes exactly 2 positional arguments (1 given)",
        ),
        (
            lambda p: modelshim.get_model_fields(model=Person),
            "get_model_fields() got an unexpected keyword argument 'model'",
        ),
    ],
)
def test_binding_errors(person, call, message):
    with pytest.raises(TypeError) as info:
        call(person)
    assert str(info.value) == message


# Models whose dump methods return something other than the exact type.
class D(dict):
    pass


class S(str):
    pass


def returning(value):
    """A Person subclass whose dump methods of the installed version return `value`."""

    def method(self, **kwargs):
        return value

    names = {expected_call("model_dump"): method, expected_call("model_dump_json"): method}
    return type("Odd", (Person,), names)(**PERSON_INPUT)


class FieldsHolder:
    """Stands in for a model class whose field mapping is a dict subclass."""

    model_fields = __fields__ = D(name=None)


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: modelshim.model_dump(returning(None)), None),
        (lambda: modelshim.model_dump_json(returning(None)), None),
        (lambda: modelshim.model_dump(returning(D(a=1))), "Expected dict, got D"),
        (lambda: modelshim.model_dump(returning("text")), "Expected dict, got str"),
        (lambda: modelshim.model_dump_json(returning(S("{}"))), "Expected str, got S"),
        (lambda: modelshim.model_dump_json(returning({})), "Expected str, got dict"),
        (lambda: modelshim.get_model_fields(FieldsHolder), "Expected dict, got D"),
    ],
    ids=[
        "dump-None",
        "json-None",
        "dict-subclass",
        "not-a-dict",
        "str-subclass",
        "not-a-str",
        "fields-subclass",
    ],
)
def test_results_are_tested(call, expected):
    if expected is None:
        assert call() is None
        return
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == expected


def test_results_of_other_functions_are_returned_as_they_are():
    class Anything(Person):
        @classmethod
        def _make(cls, *args):
            return D(args=args)

    setattr(Anything, expected_call("model_validate"), Anything._make)
    setattr(Anything, expected_call("model_validate_json"), Anything._make)
    result = modelshim.model_validate(Anything, 5)
    assert type(result) is D and result == {"args": (5,)}
    assert modelshim.model_validate_json(Anything, b"x") == {"args": (b"x",)}


@pytest.mark.parametrize("function", FUNCTIONS)
def test_the_other_interface_after_rebinding_the_flag(monkeypatch, person, person_file, function):
    args = arguments(function, person, person_file)
    expected = getattr(modelshim, function)(*args)
    monkeypatch.setattr(modelshim, "PYDANTIC_V2", not V2)
    if V2:
        # pydantic 2 still has the pydantic 1 names, and warns on each use.
        with pytest.warns(DeprecationWarning, match=expected_call(function, v2=False)):
            assert getattr(modelshim, function)(*args) == expected
    else:
        with pytest.raises(
            AttributeError, match=f"has no attribute '{expected_call(function, v2=True)}'"
        ):
            getattr(modelshim, function)(*args)


@pytest.mark.parametrize(
    "flag, v2", [(1, True), ("yes", True), (0, False), ("", False), ([], False)]
)
def test_the_flag_is_tested_for_truth(monkeypatch, person, flag, v2):
    monkeypatch.setattr(modelshim, "PYDANTIC_V2", flag)
    if v2 == V2:
        assert modelshim.model_dump(person) == PERSON_DUMP
    else:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            try:
                modelshim.model_dump(person)
            except AttributeError as exc:
                assert "'model_dump'" in str(exc)
            else:
                assert V2  # pydantic 2 runs dict() too


class Undecided:
    def __bool__(self):
        raise RuntimeError("neither")


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize(
    "flag, error, message",
    [
        (Undecided(), RuntimeError, "neither"),
        (None, NameError, "name 'PYDANTIC_V2' is not defined"),
    ],
    ids=["truth-fails", "deleted"],
)
def test_a_broken_flag_fails_every_function(
    monkeypatch, person, person_file, function, flag, error, message
):
    if flag is None:
        monkeypatch.delattr(modelshim, "PYDANTIC_V2")
    else:
        monkeypatch.setattr(modelshim, "PYDANTIC_V2", flag)
    with pytest.raises(error) as info:
        getattr(modelshim, function)(*arguments(function, person, person_file))
    assert str(info.value) == message
    names = entry_names(info.value)
    if flag is not None:
        assert names.pop() == "__bool__"  # the flag's own frame stays below
    assert names[-1] == f"velkor.modelshim.{function}"


@pytest.mark.parametrize(
    "function, args, error",
    [
        ("model_validate", (Person, {"name": "Ann", "age": "old"}), pydantic.ValidationError),
        ("model_validate_json", (Person, '{"name": "Ann"'), pydantic.ValidationError),
        ("model_validate", (Address, None), pydantic.ValidationError),
        ("model_dump", (object(),), AttributeError),
        ("model_dump_json", ("text",), AttributeError),
        ("model_validate", (dict, {}), AttributeError),
        ("get_model_fields", (int,), AttributeError),
    ],
)
def test_pydantic_errors_come_back_unchanged(function, args, error):
    with pytest.raises(error) as info:
        getattr(modelshim, function)(*args)
    assert f"velkor.modelshim.{function}" in entry_names(info.value)
    if error is AttributeError:
        assert str(info.value).endswith(f"has no attribute '{expected_call(function)}'")


@pytest.mark.parametrize("count", [1, 9])
def test_attribute_error_with_options(count):
    options = {f"option{i}": i for i in range(count)}
    missing = f"'object' object has no attribute '{expected_call('model_dump')}'"
    with pytest.raises(AttributeError, match=missing):
        modelshim.model_dump(object(), **options)
    assert_no_leak(modelshim.model_dump, object(), expect=AttributeError, **options)


# Every function and error path, without leaking.
LEAK_CASES = [
    ("model_dump", lambda p: ((p,), {}), None),
    ("model_dump", lambda p: ((p,), {"exclude": {"tags"}, "by_alias": True}), None),
    ("model_dump", lambda p: ((), {"instance": p}), None),
    ("model_dump_json", lambda p: ((p,), {}), None),
    ("model_dump_json", lambda p: ((p,), {"include": {"name"}}), None),
    ("model_validate", lambda p: ((Person, PERSON_INPUT), {}), None),
    ("model_validate_json", lambda p: ((Person, json.dumps(PERSON_INPUT)), {}), None),
    ("get_model_fields", lambda p: ((Person,), {}), None),
    ("_noop", lambda p: ((), {}), None),
    # binding
    ("model_dump", lambda p: ((p, p), {}), TypeError),
    ("model_validate", lambda p: ((Person,), {"data": {}, "strict": True}), TypeError),
    ("_noop", lambda p: ((1,), {}), TypeError),
    ("_noop", lambda p: ((), {"x": 1}), TypeError),
    # results
    ("model_dump", lambda p: ((returning(D()),), {}), TypeError),
    ("model_dump_json", lambda p: ((returning(S()),), {"exclude": {"tags"}}), TypeError),
    ("get_model_fields", lambda p: ((FieldsHolder,), {}), TypeError),
    # pydantic and attribute look-up
    ("model_validate", lambda p: ((Person, {"age": "old"}), {}), pydantic.ValidationError),
    ("model_validate_json", lambda p: ((Person, b"{"), {}), pydantic.ValidationError),
    ("model_dump", lambda p: ((object(),), {}), AttributeError),
    ("model_dump", lambda p: ((object(),), {"exclude": {"x"}}), AttributeError),
    ("model_dump_json", lambda p: ((object(),), {}), AttributeError),
    ("get_model_fields", lambda p: ((object,), {}), AttributeError),
]


@pytest.mark.parametrize("function, make, expect", LEAK_CASES)
def test_no_leak(person, function, make, expect):
    if expect is pydantic.ValidationError and PYDANTIC1_ERRORS_GROW:
        pytest.skip(ERRORS_GROW_REASON)
    args, kwargs = make(person)
    assert_no_leak(getattr(modelshim, function), *args, expect=expect, **kwargs)


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize(
    "flag", [Undecided(), None, "", 1], ids=["truth-fails", "deleted", "falsy", "truthy"]
)
def test_no_leak_with_a_rebound_flag(monkeypatch, person, person_file, function, flag):
    if flag is None:
        monkeypatch.delattr(modelshim, "PYDANTIC_V2")
        expect = NameError
    else:
        monkeypatch.setattr(modelshim, "PYDANTIC_V2", flag)
        expect = RuntimeError if isinstance(flag, Undecided) else None
        if expect is None and bool(flag) != V2:
            expect = None if V2 else AttributeError
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        assert_no_leak(
            getattr(modelshim, function), *arguments(function, person, person_file), expect=expect
        )
