"""A private PostgreSQL server for the tests, as a context manager.

The server runs as the `postgres` system user (PostgreSQL refuses root) in a
temporary data directory, with trust authentication, listening on 127.0.0.1
at a free port and on a socket in that directory. It stops at the end,
failures included.
"""

import contextlib
import glob
import os
import shutil
import signal
import subprocess
import tempfile
import time

from loopback import free_port
from patience import patience


def _bin_dir():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    if not found:
        raise RuntimeError("PostgreSQL is not installed (scripts/system-deps.sh installs it)")
    return os.path.dirname(found[-1])


# PostgreSQL's programs get an environment of their own: the sanitizer run's
# LD_PRELOAD (the ASan runtime) and allocator settings must not reach them.
_SERVER_ENV = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}


def _run(command, check=True):
    """Runs a command in a process group of its own, killed whole if it hangs."""
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          env=_SERVER_ENV, start_new_session=True) as proc:
        limit = patience(120)
        try:
            output, _ = proc.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            raise RuntimeError(f"{' '.join(command)} did not finish in {limit:.0f} s") from None
    if check and proc.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed ({proc.returncode}):\n{output}")
    return proc.returncode


@contextlib.contextmanager
def postgres_server():
    """Yields the connection settings of a running private server:
    dict(host, port, user, dbname)."""
    bin_dir = _bin_dir()
    as_server_user = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
    root = tempfile.mkdtemp(prefix="velkor-pg-")
    if as_server_user:
        shutil.chown(root, "postgres", "postgres")
    data, log = os.path.join(root, "data"), os.path.join(root, "server.log")
    pg_ctl = as_server_user + [os.path.join(bin_dir, "pg_ctl"), "-D", data]
    started = False
    try:
        _run(as_server_user + [os.path.join(bin_dir, "initdb"), "-D", data, "-U", "postgres",
                               "--auth=trust", "-E", "UTF8", "--no-locale", "--no-sync"])
        for _ in range(5):  # another process may take the port in between
            port = free_port()
            options = (f"-p {port} -k {root} -c listen_addresses=127.0.0.1 -c fsync=off "
                       "-c full_page_writes=off -c synchronous_commit=off")
            if _run(pg_ctl + ["-l", log, "-w", "-t", str(round(patience(60))), "-o", options, "start"], check=False) == 0:
                started = True
                break
            time.sleep(0.2)
        if not started:
            with open(log) as fh:
                raise RuntimeError(f"PostgreSQL did not start:\n{fh.read()}")
        yield {"host": "127.0.0.1", "port": port, "user": "postgres", "dbname": "postgres"}
    finally:
        if started:
            _run(pg_ctl + ["-m", "fast", "-w", "stop"], check=False)
        shutil.rmtree(root, ignore_errors=True)


def url(server):
    """The SQLAlchemy URL of the server's database, through psycopg 3."""
    return (f"postgresql+psycopg://{server['user']}@{server['host']}:{server['port']}/"
            f"{server['dbname']}")
