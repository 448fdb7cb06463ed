"""Shapes of model inputs and outputs."""

import sys
from typing import Any, Dict, List, Tuple

# Column name -> column values.
ModelInputsSample = Dict[str, List[Any]]
ModelOutputsSample = Dict[str, List[Any]]


def _loaded_array_classes() -> Tuple[type, ...]:
    # An object can only be a DataFrame or ndarray if its library is already
    # imported, so look there instead of importing pandas/numpy here.
    classes = []
    for module_name, class_names in (
        ("numpy", ("ndarray",)),
        ("pandas", ("DataFrame", "Series")),
    ):
        module = sys.modules.get(module_name)
        for class_name in class_names:
            # getattr: the module may still be half-way through its import.
            cls = getattr(module, class_name, None)
            if isinstance(cls, type):
                classes.append(cls)
    return tuple(classes)


def is_supported_primitive_class(output: Any) -> bool:
    """Whether ``output`` is a value a model may return as it is: a pandas
    DataFrame or Series, a NumPy array, ``str`` or ``bytes``."""
    if isinstance(output, (str, bytes)):
        return True
    return isinstance(output, _loaded_array_classes())
