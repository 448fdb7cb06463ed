# Stub of the compiled module velkor.common.enum_ (src/velkor/common/enum_.cpp).
from enum import Enum as Enum, auto as auto
from typing import Any, Self

# mypy takes an enum without members in a stub for a mistake; this base has none.
class StrEnum(str, Enum):  # type: ignore[misc]
    # A (str, Enum) member's value is always a str (the mixin converts it).
    @property
    def value(self) -> str: ...
    # Enum's __new__, not str's: the member whose value is `value`.
    def __new__(cls, value: str) -> Self: ...
    @staticmethod
    def _generate_next_value_(name: str, start: int, count: int, last_values: list[Any]) -> str: ...
    def __repr__(self) -> str: ...
    def __str__(self) -> str: ...
    # `value` must be an exact str unless the package was built with
    # VELKOR_ACCEPT_BUILTIN_SUBCLASSES=ON; no annotation can say "exactly str".
    @classmethod
    def has_value(cls, value: str) -> bool: ...

# The doctest of has_value, for doctest.testmod.
__test__: dict[str, str]
