"""Ports on 127.0.0.1 for the servers the tests start."""

import socket


def free_port():
    """A port nothing listens on now (another process may take it before
    the server does: callers retry)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
