"""get_artifact_size_bytes on local disk and in object storage (a real
S3-compatible server on loopback), for models logged by MLflow and for
listings laid out by the tests."""

import os
import re
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from types import SimpleNamespace
from urllib.parse import urlparse

import pytest

import standins
from standins import stored_sizes
from velkor.model_registry.methods.frameworks import mlflow as m
from velkor.settings import ModelRegistrySettings, settings


def disk_size(uri):
    root = urlparse(uri).path
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(root) for f in files)


# ---------------------------------------------------------------- checks before any storage


def test_the_run_is_checked_first(monkeypatch):
    monkeypatch.setattr(settings, "model_registry", None)
    with pytest.raises(ValueError, match="^not found active run$"):
        m.get_artifact_size_bytes(None, standins.info(artifact_path="/nowhere"))


@pytest.mark.parametrize("registry", [None, ModelRegistrySettings(data=None)],
                         ids=["no registry", "no connection data"])
def test_a_registry_is_needed_even_for_local_files(monkeypatch, tmp_path, registry):
    monkeypatch.setattr(settings, "model_registry", registry)
    with pytest.raises(ValueError, match="^There are no model registry$"):
        m.get_artifact_size_bytes(standins.run(), standins.info(artifact_path=tmp_path.as_uri()))


@pytest.mark.parametrize(
    "artifact_path",
    # The last one resolves to the run's root.
    ["/srv/models/m", "http://host/models/m", "dbfs:/databricks/m", "m"],
)
def test_other_schemes_name_the_run_root(local_registry, artifact_path):
    root = "gs://bucket/1/abc/artifacts"
    with pytest.raises(ValueError) as caught:
        m.get_artifact_size_bytes(standins.run(root), standins.info(artifact_path=artifact_path))
    assert str(caught.value) == f"unsupported url schema: run.info.artifact_uri={root!r}"


def test_object_storage_needs_the_registry_data_class(monkeypatch):
    class OtherData:
        storage_url = "http://127.0.0.1:9"

    monkeypatch.setattr(settings, "model_registry", ModelRegistrySettings(data=OtherData()))
    root = "s3://b/1/abc/artifacts"
    with pytest.raises(ValueError, match=r"^unsupported url schema: run.info.artifact_uri='s3://b/1/abc/artifacts'$"):
        m.get_artifact_size_bytes(standins.run(root), standins.info(artifact_path="m"))


# ---------------------------------------------------------------- local disk


def test_local_files_are_summed_at_any_depth(local_registry, tmp_path):
    (tmp_path / "a" / "b").mkdir(parents=True)
    (tmp_path / "empty").mkdir()
    for name, size in [("top", 3), ("a/one", 5), ("a/b/two", 11), ("a/b/.hidden", 2)]:
        (tmp_path / name).write_bytes(b"x" * size)
    size = m.get_artifact_size_bytes(standins.run(), standins.info(artifact_path=tmp_path.as_uri()))
    assert size == 21 and type(size) is int


def test_a_directory_without_files_is_zero(local_registry, tmp_path):
    (tmp_path / "only" / "dirs").mkdir(parents=True)
    # Only the path counts: a network location in a file URI is ignored.
    uri = f"file://ignored-host{tmp_path}"
    assert m.get_artifact_size_bytes(standins.run(), standins.info(artifact_path=uri)) == 0


@pytest.mark.mlflow2
@pytest.mark.parametrize("fixture", ["sklearn_logged", "pyfunc_logged"])
def test_a_logged_model_on_local_disk(request, local_registry, fixture):
    logged = request.getfixturevalue(fixture)
    size = m.get_artifact_size_bytes(logged.run, logged.info)
    uri = m._resolve_model_artifact_uri(logged.run, logged.info)
    assert size == disk_size(uri) > 0
    assert (Path(urlparse(uri).path) / "MLmodel").is_file()


def test_a_file_uri_with_one_slash(local_registry, tmp_path):
    (tmp_path / "m").mkdir()
    (tmp_path / "m" / "MLmodel").write_bytes(b"x" * 9)
    model_info = standins.info(artifact_path=f"file:{tmp_path}/m")
    assert m.get_artifact_size_bytes(standins.run(), model_info) == 9


# ---------------------------------------------------------------- served by the tracking server
# (against a real server: test_mlflow_tracking_server.py)


def file_info(path, size=None, is_dir=False):
    return SimpleNamespace(path=path, is_dir=is_dir, file_size=size)


@pytest.fixture
def served_listing(monkeypatch):
    """MLflow's artifact listing answering from a dict of folder URI to
    entries (or an exception to raise), recording the folders asked for."""
    import mlflow.artifacts

    listings, asked = {}, []

    def list_artifacts(artifact_uri):
        asked.append(artifact_uri)
        answer = listings[artifact_uri]
        if isinstance(answer, BaseException):
            raise standins.fresh(answer)
        return answer

    monkeypatch.setattr(mlflow.artifacts, "list_artifacts", list_artifacts)
    return SimpleNamespace(listings=listings, asked=asked)


SERVED = "mlflow-artifacts:/1/models/m-1/artifacts"


def test_served_sizes_walk_every_folder(local_registry, served_listing):
    served_listing.listings.update({
        SERVED: [file_info("artifacts/MLmodel", 5), file_info("artifacts/data", is_dir=True),
                 file_info("artifacts/x.bin", 7)],
        f"{SERVED}/data": [file_info("data/empty", is_dir=True), file_info("data/w", 11)],
        f"{SERVED}/data/empty": [],
    })
    assert m.get_artifact_size_bytes(standins.run(), standins.info(artifact_path=SERVED)) == 23
    assert sorted(served_listing.asked) == sorted(served_listing.listings)


@pytest.mark.parametrize("fault, error", [
    (None, ValueError(f"unknown size of artifact 'data/w' under {SERVED!r}")),
    (ConnectionError("listing failed"), ConnectionError("listing failed")),
])
def test_a_served_size_is_whole_or_an_error(local_registry, served_listing, fault, error):
    served_listing.listings.update({
        SERVED: [file_info("artifacts/MLmodel", 5), file_info("artifacts/data", is_dir=True)],
        f"{SERVED}/data": fault or [file_info("data/w", None)],
    })
    with pytest.raises(type(error), match=f"^{re.escape(str(error))}$"):
        m.get_artifact_size_bytes(standins.run(), standins.info(artifact_path=SERVED))


def test_a_served_size_needs_the_registry_settings_too(monkeypatch, served_listing):
    monkeypatch.setattr(settings, "model_registry", None)
    with pytest.raises(ValueError, match="^There are no model registry$"):
        m.get_artifact_size_bytes(standins.run(), standins.info(artifact_path=SERVED))
    assert not served_listing.asked


# ---------------------------------------------------------------- object storage


@pytest.mark.mlflow2
@pytest.mark.parametrize("fixture", ["sklearn_logged_s3", "pyfunc_logged_s3"])
def test_a_logged_model_in_object_storage(request, s3_registry, s3, fixture):
    logged = request.getfixturevalue(fixture)
    uri = m._resolve_model_artifact_uri(logged.run, logged.info)
    objects = stored_sizes(s3, uri)
    assert any(key.endswith("/MLmodel") for key in objects)
    assert m.get_artifact_size_bytes(logged.run, logged.info) == sum(objects.values())


@pytest.mark.mlflow2
def test_a_sibling_with_a_longer_name_is_not_counted(s3_registry, s3, sibling_models_s3):
    run, first, second = sibling_models_s3
    first_uri = m._resolve_model_artifact_uri(run, first)
    second_uri = m._resolve_model_artifact_uri(run, second)
    first_objects, second_objects = stored_sizes(s3, first_uri), stored_sizes(s3, second_uri)
    assert first_objects and second_objects and not set(first_objects) & set(second_objects)
    assert m.get_artifact_size_bytes(run, first) == sum(first_objects.values())
    assert m.get_artifact_size_bytes(run, second) == sum(second_objects.values())


@pytest.fixture(scope="module")
def laid_out(s3):
    """Objects laid out by hand: "layout/m" with a sibling "layout/m2", a
    bucket of its own with two objects of sizes 3 and 4, and "paged/" with
    more objects than one page of a listing holds."""
    put = s3.client.put_object
    put(Bucket=s3.bucket, Key="layout/m/a", Body=b"abc")
    put(Bucket=s3.bucket, Key="layout/m/deeper/b", Body=b"defg")
    put(Bucket=s3.bucket, Key="layout/m2/c", Body=b"x" * 100)
    put(Bucket=s3.bucket, Key="layout/m.txt", Body=b"x" * 1000)
    whole = "velkor-whole"
    s3.client.create_bucket(Bucket=whole)
    put(Bucket=whole, Key="one", Body=b"abc")
    put(Bucket=whole, Key="sub/two", Body=b"defg")
    paged = [(f"paged/{i:05d}", b"x" * (i % 7)) for i in range(1005)]
    with ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda kv: put(Bucket=s3.bucket, Key=kv[0], Body=kv[1]), paged))
    return {"whole": whole, "paged": sum(len(body) for _, body in paged)}


@pytest.mark.parametrize(
    "path, expected",
    [
        ("layout/m", 7),
        ("layout/m/", 7),
        ("layout/m2", 100),
        ("layout/m/deeper", 4),
    ],
)
def test_the_listing_takes_the_path_as_a_folder(s3_registry, s3, laid_out, path, expected):
    model_info = standins.info(artifact_path=f"s3://{s3.bucket}/{path}")
    assert m.get_artifact_size_bytes(standins.run(), model_info) == expected


@pytest.mark.parametrize("uri", ["s3://velkor-whole", "s3://velkor-whole/"])
def test_a_bucket_uri_lists_the_whole_bucket(s3_registry, laid_out, uri):
    assert m.get_artifact_size_bytes(standins.run(), standins.info(artifact_path=uri)) == 7


def test_every_page_of_a_long_listing_is_summed(s3_registry, s3, laid_out):
    first_page = s3.client.list_objects_v2(Bucket=s3.bucket, Prefix="paged/")
    assert first_page["IsTruncated"] and first_page["KeyCount"] == 1000
    model_info = standins.info(artifact_path=f"s3://{s3.bucket}/paged")
    assert m.get_artifact_size_bytes(standins.run(), model_info) == laid_out["paged"]


def test_an_empty_listing_is_a_key_error(s3_registry, s3, laid_out):
    model_info = standins.info(artifact_path=f"s3://{s3.bucket}/layout/nothing-here")
    with pytest.raises(KeyError, match="'Contents'"):
        m.get_artifact_size_bytes(standins.run(), model_info)


def test_storage_errors_pass_through(s3_registry):
    from botocore.exceptions import ClientError

    model_info = standins.info(artifact_path="s3://velkor-no-such-bucket/m")
    with pytest.raises(ClientError, match="NoSuchBucket"):
        m.get_artifact_size_bytes(standins.run(), model_info)


def test_settings_changes_are_seen_at_the_next_call(monkeypatch, s3, laid_out, tmp_path):
    model_info = standins.info(artifact_path=f"s3://{s3.bucket}/layout/m")
    monkeypatch.setattr(settings, "model_registry", None)
    with pytest.raises(ValueError, match="There are no model registry"):
        m.get_artifact_size_bytes(standins.run(), model_info)
    settings.model_registry = ModelRegistrySettings(data=s3.data)
    assert m.get_artifact_size_bytes(standins.run(), model_info) == 7
