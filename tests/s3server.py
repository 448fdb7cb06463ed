"""An S3-compatible server (moto's) on a free port of 127.0.0.1, in a
subprocess, for the tests that measure artifacts in object storage.

The server runs under this interpreter, or under the one
VELKOR_SERVER_PYTHON names: an environment that cannot hold moto (free-
threaded Python, where moto's cryptography has no build) gets the one
the sessions make from requirements/servers.lock (scripts/envs.py)."""

import contextlib
import subprocess

from loopback import server_python
from patience import patience

MOTO_SERVER = """
import sys
from moto.server import ThreadedMotoServer
server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
server.start()
print(server.get_host_and_port()[1], flush=True)
sys.stdin.read()  # until the tests close it (or end)
server.stop()
"""


@contextlib.contextmanager
def s3_server():
    """Yields the endpoint URL of a running server; stops it at the end."""
    server = subprocess.Popen(
        [server_python(), "-c", MOTO_SERVER],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    try:
        port = server.stdout.readline().strip()
        if not port:
            raise RuntimeError(f"the S3 server did not start (exit code {server.wait()})")
        yield f"http://127.0.0.1:{port}"
    finally:
        server.stdin.close()
        try:
            server.wait(timeout=patience(30))
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
