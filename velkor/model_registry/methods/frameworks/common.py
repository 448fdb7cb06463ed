"""Checks shared by the per-framework model calls."""

from typing import Any, Iterable


def has_method_names(obj: Any, names: Iterable[str]) -> None:
    """Raise ``AttributeError`` unless ``obj`` has a callable attribute for
    every name in ``names``; the message names all missing methods."""
    if isinstance(names, str):
        names = [names]
    missing = [name for name in names if not callable(getattr(obj, name, None))]
    if not missing:
        return None
    quoted = ", ".join(f"'{name}'" for name in missing)
    noun = "method" if len(missing) == 1 else "methods"
    raise AttributeError(f"'{type(obj).__name__}' object has no {noun} {quoted}")
