"""Run by scripts/check_wheel.py inside a fresh environment that holds only
the velkor wheel (its dependencies come from another environment, later on
sys.path): imports each compiled module from the wheel, calls something in
each, and prints what it imported as JSON. Fails on the first surprise."""

import importlib
import json
import shutil
import sys
import sysconfig
from pathlib import Path

COMPILERS = ["cc", "c++", "gcc", "g++", "clang", "clang++"]


def check_enum_(module):
    class Stage(module.StrEnum):
        STAGING = module.auto()

    assert Stage.STAGING == "STAGING" and Stage.has_value("STAGING")


def check_values(module):
    assert module.InferenceDatabaseRecordsMatchType.has_value("like")


def check_sqlforge(module):
    from velkor.common.schemas import DatabaseType

    builder = module.DBQueryBuilderFactory.get_builder(DatabaseType.postgresql)
    assert builder.quote_identifier('odd "name"') == '"odd ""name"""'


def check_modelshim(module):
    import pydantic

    class Stage(pydantic.BaseModel):
        replicas: int

    assert module.model_dump(module.model_validate(Stage, {"replicas": "3"})) == {"replicas": 3}


def check_mlflow(module):
    import numpy as np

    class Doubler:
        def predict(self, sample):
            return sample * 2

    output = module._evaluate_basis_model(Doubler(), "predict", np.array([1, 2]))
    assert output.tolist() == [2, 4]


CHECKS = {
    "velkor.common.enum_": check_enum_,
    "velkor.inference_services.values": check_values,
    "velkor.inference_services.sqlforge": check_sqlforge,
    "velkor.modelshim": check_modelshim,
    "velkor.model_registry.methods.frameworks.mlflow": check_mlflow,
}


def main():
    found = {c: shutil.which(c) for c in COMPILERS if shutil.which(c)}
    assert not found, f"a compiler is on PATH: {found}"
    assert sys.prefix != sys.base_prefix, "not run in a virtual environment"
    site_packages = Path(sysconfig.get_paths()["platlib"]).resolve()
    imported = {}
    for name in ["velkor", *CHECKS]:
        module = importlib.import_module(name)
        path = Path(module.__file__).resolve()
        assert path.is_relative_to(site_packages), f"{name} comes from {path}, not {site_packages}"
        imported[name] = str(path)
        if name in CHECKS:
            CHECKS[name](module)
    # On a free-threaded build the wheel's modules declare that they run
    # without the interpreter lock; one that did not would turn it back on.
    lock_on = getattr(sys, "_is_gil_enabled", lambda: True)()
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        assert not lock_on, "importing the wheel's modules turned the interpreter lock on"
    print(json.dumps({"prefix": sys.prefix, "version": sys.version.split()[0],
                      "lock": "on" if lock_on else "off", "modules": imported}))


if __name__ == "__main__":
    main()
