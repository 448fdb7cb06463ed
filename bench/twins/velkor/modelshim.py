"""Plain-Python twin of the native module velkor.modelshim, a baseline for
bench/import_time.py only: the same imports, version decision, functions and
globals in the same order. Results are not type-tested the way the native
functions test them. Never imported by the package."""

import types
from pathlib import Path
from typing import Any, Dict, Tuple, Type, Union

import pydantic
from packaging.version import Version

PYDANTIC_V2 = Version(pydantic.__version__) >= Version("2.0.0")


def _noop() -> "None":
    pass


NATIVE_FUNCTION_TYPES = () if isinstance(_noop, types.FunctionType) else (type(_noop),)


def model_dump(instance: "Any", **kwargs: "Any") -> "Dict[str, Any]":
    """v1: .dict() / v2: .model_dump()"""
    if PYDANTIC_V2:
        return instance.model_dump(**kwargs)
    return instance.dict(**kwargs)


def model_dump_json(instance: "Any", **kwargs: "Any") -> "str":
    """v1: .json() / v2: .model_dump_json()"""
    if PYDANTIC_V2:
        return instance.model_dump_json(**kwargs)
    return instance.json(**kwargs)


def model_validate(cls: "Type[Any]", data: "Any") -> "Any":
    """v1: .parse_obj() / v2: .model_validate()"""
    if PYDANTIC_V2:
        return cls.model_validate(data)
    return cls.parse_obj(data)


def model_validate_json(cls: "Type[Any]", raw_data: "Union[str, bytes]") -> "Any":
    """v1: .parse_raw() / v2: .model_validate_json()"""
    if PYDANTIC_V2:
        return cls.model_validate_json(raw_data)
    return cls.parse_raw(raw_data)


def model_validate_file(cls: "Type[Any]", file_path: "Union[str, Path]") -> "Any":
    """v1: .parse_file() / v2: json.load + model_validate"""
    if PYDANTIC_V2:
        import json

        with open(file_path) as f:
            return cls.model_validate(json.load(f))
    return cls.parse_file(file_path)


def get_model_fields(model_cls: "Any") -> "Dict[str, Any]":
    """v1: __fields__ / v2: model_fields"""
    if PYDANTIC_V2:
        return model_cls.model_fields
    return model_cls.__fields__


__test__ = {}
