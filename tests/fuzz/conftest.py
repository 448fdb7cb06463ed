import gc

import pytest


@pytest.fixture(scope="module", autouse=True)
def frozen_heap():
    """Everything alive moves into the collector's permanent generation
    before and after each module here, so that the many gc.collect() calls of
    the leak checks stay fast with the heavy imports of these modules."""
    gc.collect()
    gc.freeze()
    yield
    gc.collect()
    gc.freeze()
