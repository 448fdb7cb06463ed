"""Settings read from the environment when this module is imported.

Model registry variables:

- ``VELKOR_MODEL_REGISTRY_TRACKING_URI``: where the registry keeps runs and
  models (optional).
- ``VELKOR_MODEL_REGISTRY_STORAGE_URL``: object-storage endpoint URL for
  model artifacts.
- ``VELKOR_MODEL_REGISTRY_ACCESS_KEY_ID`` and
  ``VELKOR_MODEL_REGISTRY_SECRET_ACCESS_KEY``: object-storage credentials.

An empty variable counts as unset. With none of them set there is no model
registry (``settings.model_registry is None``). With only the tracking URI
set, the registry uses local storage and has no connection data
(``settings.model_registry.data is None``). The storage URL and both
credentials go together: with all three set ``data`` holds them; with only
some set, loading fails with ``SettingsError`` naming the missing variables.
There are no default credentials.

``settings`` and its attributes may be reassigned; ``load_settings()``
reads the environment again into a new object.
"""

import os
from dataclasses import dataclass
from typing import Mapping, Optional

TRACKING_URI_VAR = "VELKOR_MODEL_REGISTRY_TRACKING_URI"
STORAGE_URL_VAR = "VELKOR_MODEL_REGISTRY_STORAGE_URL"
ACCESS_KEY_ID_VAR = "VELKOR_MODEL_REGISTRY_ACCESS_KEY_ID"
SECRET_ACCESS_KEY_VAR = "VELKOR_MODEL_REGISTRY_SECRET_ACCESS_KEY"

_STORAGE_VARS = (STORAGE_URL_VAR, ACCESS_KEY_ID_VAR, SECRET_ACCESS_KEY_VAR)

SECRET_MASK = "**********"


class SettingsError(ValueError):
    """The environment holds an incomplete or inconsistent configuration."""


@dataclass(repr=False)
class MLFlowModelRegistryData:
    """Connection data of the model registry's artifact storage."""

    storage_url: str
    access_key_id: str
    secret_access_key: str
    tracking_uri: Optional[str] = None

    # Hand-written so that the secret never reaches a log or a traceback.
    def __repr__(self) -> str:
        return (
            f"{type(self).__name__}(storage_url={self.storage_url!r}, "
            f"access_key_id={self.access_key_id!r}, "
            f"secret_access_key={SECRET_MASK!r}, "
            f"tracking_uri={self.tracking_uri!r})"
        )


@dataclass
class ModelRegistrySettings:
    """A configured model registry; ``data`` is None for local storage."""

    data: Optional[MLFlowModelRegistryData] = None
    tracking_uri: Optional[str] = None


@dataclass
class Settings:
    model_registry: Optional[ModelRegistrySettings] = None


def _read(environ: Mapping[str, str], name: str) -> Optional[str]:
    return environ.get(name) or None


def _load_model_registry(environ: Mapping[str, str]) -> Optional[ModelRegistrySettings]:
    tracking_uri = _read(environ, TRACKING_URI_VAR)
    storage = {name: _read(environ, name) for name in _STORAGE_VARS}
    given = [name for name, value in storage.items() if value is not None]
    if not given:
        if tracking_uri is None:
            return None
        return ModelRegistrySettings(data=None, tracking_uri=tracking_uri)
    missing = [name for name in _STORAGE_VARS if name not in given]
    if missing:
        raise SettingsError(
            f"{', '.join(given)} set without {', '.join(missing)}: "
            "the object-storage URL and credentials must be set together"
        )
    data = MLFlowModelRegistryData(
        storage_url=storage[STORAGE_URL_VAR],
        access_key_id=storage[ACCESS_KEY_ID_VAR],
        secret_access_key=storage[SECRET_ACCESS_KEY_VAR],
        tracking_uri=tracking_uri,
    )
    return ModelRegistrySettings(data=data, tracking_uri=tracking_uri)


def load_settings(environ: Optional[Mapping[str, str]] = None) -> Settings:
    """Read settings from ``environ`` (the process environment by default)."""
    if environ is None:
        environ = os.environ
    return Settings(model_registry=_load_model_registry(environ))


settings = load_settings()
