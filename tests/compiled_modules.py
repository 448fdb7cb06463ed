"""The package's compiled modules, as the tests that cover all of them list
them."""

import importlib

COMPILED_MODULES = [
    "velkor.common.enum_",
    "velkor.inference_services.values",
    "velkor.inference_services.sqlforge",
    "velkor.modelshim",
    "velkor.model_registry.methods.frameworks.mlflow",
]


def importable_modules():
    """The compiled modules this environment can import: the small
    environments of the sanitizer, valgrind and ThreadSanitizer runs lack
    what the MLflow adapter imports (boto3, numpy, pandas)."""
    names = []
    for name in COMPILED_MODULES:
        try:
            importlib.import_module(name)
        except ModuleNotFoundError as exc:
            if (exc.name or "").startswith("velkor"):
                raise
            continue
        names.append(name)
    return names
