"""Plain-Python twin of the native module velkor.inference_services.values,
a baseline for bench/import_time.py only: the same import and enumerations
in the same order. Never imported by the package."""

from velkor.common.enum_ import StrEnum, auto


class InferenceServiceLoggerType(StrEnum):
    """Enum class for inference service logger types

    Attributes
    ----------
    external : str
        External logger type
    internal : str
        Internal logger type
    """

    external = auto()
    internal = auto()


class InferenceDatabaseRecordsMatchType(StrEnum):
    """Enum class for database query match types

    Attributes
    ----------
    eq : str
        Equal to
    like : str
        Pattern matching using LIKE operator
    gt : str
        Greater than
    lt : str
        Less than
    gte : str
        Greater than or equal to
    lte : str
        Less than or equal to
    ne : str
        Not equal to
    """

    eq = auto()
    like = auto()
    gt = auto()
    lt = auto()
    gte = auto()
    lte = auto()
    ne = auto()


class InferenceDatabaseRecordsSortOrderType(StrEnum):
    """Enum class for sort order types

    Attributes
    ----------
    asc : str
        Ascending order
    desc : str
        Descending order
    """

    asc = auto()
    desc = auto()


__test__ = {}
