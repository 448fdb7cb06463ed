"""Record helpers for the SQL builder tests."""

import pytest

from sql_records import flt, srt


@pytest.fixture
def records():
    """(flt, srt): make filter and sort records of the host's types."""
    return flt, srt
