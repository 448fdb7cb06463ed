"""The package's compiled modules, as the tests that cover all of them list
them."""

COMPILED_MODULES = [
    "velkor.common.enum_",
    "velkor.inference_services.values",
    "velkor.inference_services.sqlforge",
    "velkor.modelshim",
    "velkor.model_registry.methods.frameworks.mlflow",
]
