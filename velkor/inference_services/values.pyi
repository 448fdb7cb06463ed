# Stub of the compiled module velkor.inference_services.values
# (src/velkor/inference_services/values.cpp). Every member's value is its name.
from velkor.common.enum_ import StrEnum as StrEnum, auto as auto

class InferenceServiceLoggerType(StrEnum):
    external = "external"
    internal = "internal"

class InferenceDatabaseRecordsMatchType(StrEnum):
    eq = "eq"
    like = "like"
    gt = "gt"
    lt = "lt"
    gte = "gte"
    lte = "lte"
    ne = "ne"

class InferenceDatabaseRecordsSortOrderType(StrEnum):
    asc = "asc"
    desc = "desc"

__test__: dict[str, str]
