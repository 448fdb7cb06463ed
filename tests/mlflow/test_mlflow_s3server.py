"""The S3 server helper runs under the interpreter VELKOR_SERVER_PYTHON
names (free-threaded environments, which cannot hold moto, name a 3.11 one)."""

import stat

import pytest

from s3server import s3_server


def standin_python(tmp_path, monkeypatch, body):
    """Names a shell script that ignores the server code as that interpreter."""
    path = tmp_path / "python"
    path.write_text(f"#!/bin/sh\n{body}\n")
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setenv("VELKOR_SERVER_PYTHON", str(path))


def test_server_runs_under_the_named_interpreter(tmp_path, monkeypatch):
    standin_python(tmp_path, monkeypatch, "echo 4321; cat >/dev/null")
    with s3_server() as endpoint:
        assert endpoint == "http://127.0.0.1:4321"


def test_a_named_interpreter_that_fails_is_reported(tmp_path, monkeypatch):
    standin_python(tmp_path, monkeypatch, "exit 3")
    with pytest.raises(RuntimeError, match=r"did not start \(exit code 3\)"):
        with s3_server():
            pass
