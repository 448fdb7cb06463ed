import pytest

from velkor.settings import (
    MLFlowModelRegistryData,
    SettingsError,
    load_settings,
)

STORAGE_URL = "VELKOR_MODEL_REGISTRY_STORAGE_URL"
ACCESS_KEY_ID = "VELKOR_MODEL_REGISTRY_ACCESS_KEY_ID"
SECRET = "VELKOR_MODEL_REGISTRY_SECRET_ACCESS_KEY"
TRACKING_URI = "VELKOR_MODEL_REGISTRY_TRACKING_URI"
ALL_VARS = [STORAGE_URL, ACCESS_KEY_ID, SECRET, TRACKING_URI]

SECRET_VALUE = "s3cr3t-Value-42"
FULL_STORAGE = {
    STORAGE_URL: "http://storage.local:9000",
    ACCESS_KEY_ID: "key-id",
    SECRET: SECRET_VALUE,
}


@pytest.fixture
def env(monkeypatch):
    for name in ALL_VARS:
        monkeypatch.delenv(name, raising=False)

    def set_env(values):
        for name, value in values.items():
            monkeypatch.setenv(name, value)

    return set_env


@pytest.mark.parametrize("values", [{}, {name: "" for name in ALL_VARS}])
def test_no_registry_without_variables(env, values):
    env(values)
    assert load_settings().model_registry is None


def test_tracking_uri_alone_gives_registry_without_data(env):
    env({TRACKING_URI: "file:///tmp/runs"})
    registry = load_settings().model_registry
    assert registry is not None
    assert registry.data is None
    assert registry.tracking_uri == "file:///tmp/runs"


@pytest.mark.parametrize("tracking_uri", [None, "http://tracking.local"])
def test_storage_variables_give_connection_data(env, tracking_uri):
    env(FULL_STORAGE if tracking_uri is None else {**FULL_STORAGE, TRACKING_URI: tracking_uri})
    data = load_settings().model_registry.data
    assert isinstance(data, MLFlowModelRegistryData)
    assert (data.storage_url, data.access_key_id, data.secret_access_key, data.tracking_uri) == (
        "http://storage.local:9000",
        "key-id",
        SECRET_VALUE,
        tracking_uri,
    )
    assert type(data.secret_access_key) is str


@pytest.mark.parametrize("left_out", [STORAGE_URL, ACCESS_KEY_ID, SECRET])
def test_incomplete_storage_variables_are_rejected(env, left_out):
    env({name: value for name, value in FULL_STORAGE.items() if name != left_out})
    with pytest.raises(SettingsError) as caught:
        load_settings()
    message = str(caught.value)
    assert left_out in message
    assert SECRET_VALUE not in message


def test_secret_masked_in_repr_and_str(env):
    env(FULL_STORAGE)
    loaded = load_settings()
    for shown in (loaded, loaded.model_registry, loaded.model_registry.data):
        for text in (repr(shown), str(shown)):
            assert SECRET_VALUE not in text
            assert "**********" in text
    assert "key-id" in repr(loaded.model_registry.data)


def test_explicit_environ_mapping_is_read_instead_of_process_env(env):
    env(FULL_STORAGE)
    assert load_settings({}).model_registry is None
