"""A private PostgreSQL server for the SQL builder tests, and record helpers.

The server runs as the `postgres` system user (PostgreSQL refuses root) in a
temporary data directory, with trust authentication, listening on 127.0.0.1
at a free port and on a socket in that directory. It starts once per session
and stops at the end, failures included.
"""

import glob
import os
import shutil
import socket
import subprocess
import tempfile
import time

import pytest
import sqlalchemy

from velkor.inference_services.schemas import (
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsSorting,
)


def flt(column, match, value):
    return InferenceDatabaseRecordsFilter(column_name=column, match_type=match, match_value=value)


def srt(column, order="asc"):
    return InferenceDatabaseRecordsSorting(column_name=column, order_type=order)


@pytest.fixture
def records():
    """(flt, srt): make filter and sort records of the host's types."""
    return flt, srt


def _bin_dir():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    if not found:
        pytest.fail("PostgreSQL is not installed (scripts/system-deps.sh installs it)")
    return os.path.dirname(found[-1])


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _run(command, **kwargs):
    proc = subprocess.run(command, capture_output=True, text=True, timeout=120, **kwargs)
    if proc.returncode != 0:
        raise RuntimeError(f"{command[0]} failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


@pytest.fixture(scope="session")
def postgres_server():
    """Connection settings of a running private server: dict(host, port, user, dbname)."""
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
            port = _free_port()
            options = (f"-p {port} -k {root} -c listen_addresses=127.0.0.1 -c fsync=off "
                       "-c full_page_writes=off -c synchronous_commit=off")
            proc = subprocess.run(pg_ctl + ["-l", log, "-w", "-t", "60", "-o", options, "start"],
                                  capture_output=True, text=True, timeout=120)
            if proc.returncode == 0:
                started = True
                break
            time.sleep(0.2)
        if not started:
            with open(log) as fh:
                raise RuntimeError(f"PostgreSQL did not start:\n{fh.read()}")
        yield {"host": "127.0.0.1", "port": port, "user": "postgres", "dbname": "postgres"}
    finally:
        if started:
            subprocess.run(pg_ctl + ["-m", "fast", "-w", "stop"], capture_output=True, timeout=120)
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="session")
def engine(postgres_server):
    """An SQLAlchemy engine over psycopg 3, in autocommit mode: whatever a
    statement does to the database stays done."""
    s = postgres_server
    url = f"postgresql+psycopg://{s['user']}@{s['host']}:{s['port']}/{s['dbname']}"
    eng = sqlalchemy.create_engine(url, isolation_level="AUTOCOMMIT")
    yield eng
    eng.dispose()
