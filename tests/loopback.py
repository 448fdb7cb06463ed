"""Ports on 127.0.0.1 for the servers the tests start, and the interpreter
their Python servers run under."""

import os
import socket
import sys


def free_port():
    """A port nothing listens on now (another process may take it before
    the server does: callers retry)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def server_python():
    """The interpreter of a Python server (moto's, MLflow's): this one, or
    the one VELKOR_SERVER_PYTHON names for an environment that cannot hold
    the server (free-threaded Python: scripts/envs.py makes it)."""
    return os.environ.get("VELKOR_SERVER_PYTHON") or sys.executable
