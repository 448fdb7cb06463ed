"""On the path of a child process only for `foreign_faults.py twins`: the
plain-Python twins of the compiled modules (bench/twins) are found in their
place, from the start, so that a sweep runs none of our native code."""

import importlib.util
import sys
from pathlib import Path

TWINS = Path(__file__).resolve().parents[3] / "bench" / "twins"
COMPILED = ("velkor.common.enum_", "velkor.inference_services.values",
            "velkor.inference_services.sqlforge", "velkor.modelshim",
            "velkor.model_registry.methods.frameworks.mlflow")


class Twins:
    def find_spec(self, name, path=None, target=None):
        if name not in COMPILED:
            return None
        return importlib.util.spec_from_file_location(
            name, TWINS.joinpath(*name.split(".")).with_suffix(".py"))


sys.meta_path.insert(0, Twins())
