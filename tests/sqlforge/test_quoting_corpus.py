"""The identifiers of the stored fuzz corpus (tests/fuzz/corpus/identifiers/),
quoted by the PostgreSQL builder and read back by the real server: the
column it names is the identifier itself."""

import sys
from pathlib import Path

import pytest

from velkor.common.schemas import DatabaseType
from velkor.inference_services.sqlforge import DBQueryBuilderFactory

FUZZ = Path(__file__).resolve().parent.parent / "fuzz"
sys.path.append(str(FUZZ))
from sql_properties import decode  # noqa: E402

NAMEDATALEN = 63  # longer names are cut by the server


def storable(name):
    """Names a PostgreSQL identifier can hold as they are, and the builder
    quotes (it refuses ':' and NUL)."""
    try:
        size = len(name.encode("utf-8"))
    except UnicodeEncodeError:  # lone surrogates
        return False
    return 0 < size <= NAMEDATALEN and "\x00" not in name and ":" not in name


def corpus_names():
    names = {decode(p.read_bytes()) for p in (FUZZ / "corpus" / "identifiers").iterdir()}
    return sorted(n for n in names if storable(n))


def test_quoted_identifiers_round_trip(engine):
    names = corpus_names() + ['a"b', '"', '""', "COPY", "x; DROP TABLE t; --", "Größe"]
    assert len(names) > 6, "no corpus names to read back"
    quote = DBQueryBuilderFactory.get_builder(DatabaseType.postgresql).quote_identifier
    raw = engine.raw_connection()
    try:
        cursor = raw.cursor()
        for name in names:
            cursor.execute(f"SELECT 1 AS {quote(name)}")
            assert cursor.description[0].name == name
    finally:
        raw.close()
