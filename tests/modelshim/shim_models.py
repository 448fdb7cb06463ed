"""Real pydantic models for the modelshim tests, written for whichever major
version is installed (nested model, aliases, a validator), and what each
version is expected to call."""

import sysconfig
from typing import List, Optional

import pydantic
from pydantic import BaseModel, Field

# Decided here from the version text alone, independently of the module.
V2 = int(pydantic.VERSION.split(".")[0]) >= 2

# pydantic 1 on the free-threaded build keeps memory for the validation
# errors it raises: `Person.parse_obj({})` alone, without the package, grows
# by about 60 blocks every 300 calls on 3.13.5t, and not at all with the lock.
# Leak checks of those paths would measure pydantic there, not us.
PYDANTIC1_ERRORS_GROW = not V2 and bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
ERRORS_GROW_REASON = ("pydantic 1 on the free-threaded build keeps memory for every validation "
                      "error it raises, without this package too")

if V2:
    from pydantic import ConfigDict, field_validator

    class Address(BaseModel):
        model_config = ConfigDict(populate_by_name=True)

        city: str
        zip_code: str = Field(alias="zipCode")

        @field_validator("city")
        @classmethod
        def title_case(cls, value):
            return value.title()

else:
    from pydantic import validator

    class Address(BaseModel):
        class Config:
            allow_population_by_field_name = True

        city: str
        zip_code: str = Field(alias="zipCode")

        @validator("city")
        def title_case(cls, value):
            return value.title()


class Person(BaseModel):
    name: str
    age: int
    address: Address
    tags: List[str] = []
    nickname: Optional[str] = Field(default=None, alias="nick")


# Input by alias, with a number as text and a city the validator capitalises.
PERSON_INPUT = {
    "name": "Ann",
    "age": "41",
    "address": {"city": "zürich", "zipCode": "8001"},
    "tags": ["admin"],
    "nick": "annie",
}
PERSON_DUMP = {
    "name": "Ann",
    "age": 41,
    "address": {"city": "Zürich", "zip_code": "8001"},
    "tags": ["admin"],
    "nickname": "annie",
}

# function -> (pydantic 2 method or attribute, pydantic 1 counterpart)
CALLS = {
    "model_dump": ("model_dump", "dict"),
    "model_dump_json": ("model_dump_json", "json"),
    "model_validate": ("model_validate", "parse_obj"),
    "model_validate_json": ("model_validate_json", "parse_raw"),
    "model_validate_file": ("model_validate", "parse_file"),
    "get_model_fields": ("model_fields", "__fields__"),
}


def expected_call(function, v2=V2):
    """The name `function` reaches on the model under the flag value `v2`."""
    return CALLS[function][0 if v2 else 1]
