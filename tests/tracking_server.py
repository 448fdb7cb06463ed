"""An `mlflow server` process on a free port of 127.0.0.1, as a deployment
runs one: over a database backend store, with its artifacts in object
storage (moto's server), either proxied (the server serves them, clients
see `mlflow-artifacts:` URIs and need no storage credentials) or direct
(clients read and write the bucket themselves)."""

import contextlib
import os
import signal
import subprocess
import tempfile
import time
import urllib.request

from loopback import free_port, server_python
from patience import patience


_NOT_PASSED = {"LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "PYTHONMALLOC"}


def _healthy(url):
    try:
        with urllib.request.urlopen(f"{url}/health", timeout=patience(2)) as response:
            return response.status == 200
    except OSError:
        return False


@contextlib.contextmanager
def mlflow_server(backend_store_uri, artifacts, *, proxied, storage_env, env=None):
    """Yields the server's URL; stops the server at the end.

    `artifacts` is an s3:// location: the `--artifacts-destination` of a
    proxied server, the `--default-artifact-root` of a direct one.
    `storage_env` holds the variables that reach the object storage
    (endpoint, credentials); the server always gets them."""
    # The server is not ours to check: no sanitizer runtime or allocator
    # settings of a sanitized run; and no job runner (a pool of consumer
    # processes for features the tests do not use).
    server_env = {name: value for name, value in os.environ.items() if name not in _NOT_PASSED}
    server_env.update(storage_env, MLFLOW_SERVER_ENABLE_JOB_EXECUTION="false", **(env or {}))
    storage = (["--artifacts-destination", artifacts] if proxied
               else ["--no-serve-artifacts", "--default-artifact-root", artifacts])
    with tempfile.TemporaryFile("w+") as log:
        for _ in range(5):  # another process may take the port in between
            port = free_port()
            url = f"http://127.0.0.1:{port}"
            server = subprocess.Popen(
                [server_python(), "-m", "mlflow", "server", "--host", "127.0.0.1", "--port", str(port),
                 "--workers", "1", "--backend-store-uri", backend_store_uri, *storage],
                env=server_env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
            deadline = time.monotonic() + patience(120)
            while server.poll() is None and time.monotonic() < deadline and not _healthy(url):
                time.sleep(0.2)
            if server.poll() is None and _healthy(url):
                break
            _stop(server)
        else:
            log.seek(0)
            raise RuntimeError(f"mlflow server did not start:\n{log.read()[-4000:]}")
        try:
            yield url
        finally:
            _stop(server)


def _stop(server):
    """The server and the workers it started, which share its session."""
    with contextlib.suppress(ProcessLookupError):
        os.killpg(server.pid, signal.SIGTERM)
    try:
        server.wait(timeout=patience(30))
    except subprocess.TimeoutExpired:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(server.pid, signal.SIGKILL)
        server.wait()
