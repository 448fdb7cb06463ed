"""The plain-Python twins of bench/twins/, loaded under names of their own
beside the native modules, for the benchmarks that run both sides in one
process (sqlforge.py, scaling.py)."""

from __future__ import annotations

import importlib.util
from enum import auto
from pathlib import Path

TWINS = Path(__file__).resolve().parent / "twins" / "velkor"


def load_twin(name, relative_path):
    """A twin module as `twin_<name>` (the native one stays loaded)."""
    spec = importlib.util.spec_from_file_location(f"twin_{name}", TWINS / relative_path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


enum_ = load_twin("enum_", "common/enum_.py")
sqlforge = load_twin("sqlforge", "inference_services/sqlforge.py")
modelshim = load_twin("modelshim", "modelshim.py")


class TwinMatchType(enum_.StrEnum):
    """InferenceDatabaseRecordsMatchType over the twin's StrEnum."""

    eq = auto()
    like = auto()
    gt = auto()
    lt = auto()
    gte = auto()
    lte = auto()
    ne = auto()
