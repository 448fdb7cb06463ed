"""Every input of the stored fuzz corpus (tests/fuzz/corpus/<target>/,
kept by scripts/fuzz.sh) through the fuzz targets' properties, against the
installed build: each input that once reached new coverage stays a
regression case. The properties are those of sql_properties.py."""

from pathlib import Path

import pytest

import sql_properties

CORPUS = Path(__file__).resolve().parent / "corpus"


def corpus(target):
    files = sorted((CORPUS / target).iterdir())
    assert files, f"the {target} corpus is empty"
    return files


@pytest.mark.parametrize("target", sql_properties.TARGETS)
def test_corpus_keeps_its_properties(target):
    for path in corpus(target):
        try:
            sql_properties.check(target, path.read_bytes())
        except AssertionError as exc:
            raise AssertionError(f"{path.relative_to(CORPUS)}: {exc}") from exc


@pytest.mark.parametrize("text, allowed", [
    # Found by the differential check or written with it: the scanner and the
    # reference agree on each.
    ("COPY t TO STDOUT", False),
    ("select 1; copy t from stdin", False),
    ("SELECT 'x'';COPY'", True),
    ("SELECT E'\\';COPY'", True),
    ("SELECT E'\\\\';COPY t", False),
    ("SELECT $a$;COPY$b$ $a$", True),
    ("SELECT $1;COPY t", False),
    ("SELECT x$a$;COPY t", False),
    ("/* /* */ COPY */ SELECT 1", True),
    ("SELECT 1 -- ;\nCOPY t", True),
    ("SELECT 1 -- \r;COPY t", False),
    ("CREATE /* */ OR -- \n REPLACE FUNCTION f()", False),
    ("CREATE OR FUNCTION", True),
    ('SELECT "copy" FROM t', True),
    ('SELECT "a""b', False),
    ("créate function", True),
])
def test_reference_cases(text, allowed):
    assert sql_properties.pg_query_allowed(text) is allowed
    sql_properties.check_pg_query(text)
