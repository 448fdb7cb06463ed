"""An autouse fixture for suites that load MLflow and the frameworks:
conftest files import it to apply it to every test module below them."""

import gc

import pytest


@pytest.fixture(scope="module", autouse=True)
def frozen_heap():
    """Moves everything alive into the collector's permanent generation, for
    good, before and after each test module: with MLflow and the frameworks
    loaded, every gc.collect() of a leak check (in this module and in the
    suites that run after it in the same process) would otherwise walk a heap
    of millions of objects. Objects made later are collected as usual."""
    gc.collect()
    gc.freeze()
    yield
    gc.collect()
    gc.freeze()
