"""Plain-Python twin of the native module velkor.common.enum_, a baseline
for bench/import_time.py only: the same imports, class, methods and globals
in the same order, so that importing it does the work the native module
body does. Arguments are not type-tested the way the native methods test
them. Never imported by the package."""

from enum import Enum, auto
from typing import Any, List

_ = auto


class StrEnum(str, Enum):
    """
    Mixin class for using auto()
    """

    @staticmethod
    def _generate_next_value_(name: "str", start: "int", count: "int", last_values: "List[Any]") -> "str":
        """
        Ref: https://docs.python.org/3/library/enum.html#supported-sunder-names
        Used by auto to get an appropriate value for an enum member
        """
        return name

    def __repr__(self) -> "str":
        return self.name

    def __str__(self) -> "str":
        return self.name

    @classmethod
    def has_value(cls, value: "str") -> "bool":
        """Check if the value is in the enum

        Parameters
        ----------
        value : str
            The value to check

        Returns
        -------
        bool
            True if the value is in the enum, False otherwise

        Examples
        --------
        >>> from velkor.common.enum import StrEnum
        >>> class MyEnum(StrEnum):
        ...     A = auto()
        ...     B = auto()
        ...     C = auto()
        ...
        >>> MyEnum.has_value('A')
        True
        """
        return value in cls._value2member_map_


__test__ = {"StrEnum.has_value (line 50)": StrEnum.has_value.__doc__}
