# Stub of the compiled module velkor.modelshim (src/velkor/modelshim.cpp):
# the same calls under pydantic 1 and 2, picked by PYDANTIC_V2 at each call.
import types as types
from pathlib import Path as Path
from typing import Any, TypeVar

import pydantic as pydantic
from packaging.version import Version as Version

_ModelT = TypeVar("_ModelT", bound=pydantic.BaseModel)

# Whether the installed pydantic is 2.x; rebinding it takes effect at the next call.
PYDANTIC_V2: bool
# The type of this module's functions when it is not types.FunctionType, else ().
NATIVE_FUNCTION_TYPES: tuple[type, ...]

def _noop() -> None: ...

# instance.model_dump(**kwargs) / instance.dict(**kwargs)
def model_dump(instance: pydantic.BaseModel, **kwargs: Any) -> dict[str, Any]: ...

# instance.model_dump_json(**kwargs) / instance.json(**kwargs)
def model_dump_json(instance: pydantic.BaseModel, **kwargs: Any) -> str: ...

# cls.model_validate(data) / cls.parse_obj(data)
def model_validate(cls: type[_ModelT], data: Any) -> _ModelT: ...

# cls.model_validate_json(raw_data) / cls.parse_raw(raw_data)
def model_validate_json(cls: type[_ModelT], raw_data: str | bytes) -> _ModelT: ...

# The file's JSON (read as UTF-8) validated by cls / cls.parse_file(file_path)
def model_validate_file(cls: type[_ModelT], file_path: str | Path) -> _ModelT: ...

# model_cls.model_fields / model_cls.__fields__ (FieldInfo or ModelField values)
def get_model_fields(model_cls: type[pydantic.BaseModel]) -> dict[str, Any]: ...

__test__: dict[str, str]
