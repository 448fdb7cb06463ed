"""An autouse fixture for every test module (tests/conftest.py imports it):
collecting the suite loads MLflow, pandas and the frameworks."""

import gc

import pytest


@pytest.fixture(scope="module", autouse=True)
def frozen_heap():
    """Moves everything alive into the collector's permanent generation, for
    good, before and after each test module: with MLflow and the frameworks
    loaded (by the collection, or by the tests of a module that ran before),
    every gc.collect() of a leak check would otherwise walk a heap of
    millions of objects. Objects made later are collected as usual."""
    gc.collect()
    gc.freeze()
    yield
    gc.collect()
    gc.freeze()
