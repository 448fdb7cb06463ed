"""evaluate_model across processes and threads: a spawned process pool
evaluates a logged model as this process does; the evaluation table that
evaluate_model reads from its module global stays alive while it is in use,
even when the global is rebound meanwhile (by a key's __hash__, or by
another thread)."""

import gc
import multiprocessing
import sys
import threading
import weakref
from concurrent.futures import ProcessPoolExecutor
from types import SimpleNamespace

import mlflow
import numpy as np
import pandas as pd
import pytest

from patience import join_all, patience
from standins import X
from velkor.model_registry.methods.frameworks import mlflow as m


def assert_same_outputs(got, expected):
    assert list(got) == list(expected)
    for name in expected:
        assert len(got[name]) == len(expected[name])
        for a, b in zip(got[name], expected[name]):
            assert type(a) is type(b)
            np.testing.assert_array_equal(np.asarray(a), np.asarray(b))


@pytest.mark.mlflow2
def test_a_spawned_process_pool_evaluates_a_logged_model_as_this_process_does(sklearn_logged):
    """Each worker is a new interpreter (`spawn`: forking a process that has
    loaded TensorFlow or PyTorch is unsafe) that imports only the adapter
    (named by the pickled function) and scikit-learn (when MLflow loads the
    model), and reads the same tracking store."""
    inputs = {"predict": [X, pd.DataFrame(X)], "predict_proba": [X]}
    local = m.evaluate_model(sklearn_logged.info, inputs)
    context = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(max_workers=2, mp_context=context,
                             initializer=mlflow.set_tracking_uri,
                             initargs=(mlflow.get_tracking_uri(),)) as pool:
        futures = [pool.submit(m.evaluate_model, sklearn_logged.info, inputs) for _ in range(2)]
        remote = [f.result(timeout=patience(600)) for f in futures]
    for outputs in remote:
        assert_same_outputs(outputs, local)


# ---------------------------------------------------------------- a table rebound in use


class Table(dict):
    """An evaluation table that can be watched (weakref) for being freed."""


def evaluate_text(model, method_name, sample):
    return f"{model}.{method_name}({sample})"


def standin_table(key):
    return Table({key: (True, evaluate_text, lambda uri: f"<{uri}>")})


INFO = SimpleNamespace(model_uri="models:/standin", flavors={})
INPUTS = {"predict": ["a", "b"], "describe": ["c"]}
OUTPUTS = {"predict": ["<models:/standin>.predict(a)", "<models:/standin>.predict(b)"],
           "describe": ["<models:/standin>.describe(c)"]}


class RebindingKey:
    """A framework key whose first hash, taken while evaluate_model looks it
    up in the table, rebinds EVALUATION_FUNC_MAP to a copy and collects: the
    old table must still be alive then, since evaluate_model is using it."""

    def __init__(self):
        self.armed = False
        self.old_table_alive = []

    def __hash__(self):
        if self.armed and not self.old_table_alive:
            old = weakref.ref(m.EVALUATION_FUNC_MAP)
            m.EVALUATION_FUNC_MAP = Table(m.EVALUATION_FUNC_MAP)
            gc.collect()
            self.old_table_alive.append(old() is not None)
        return 1

    def __eq__(self, other):
        return other is self


def test_the_table_stays_alive_while_a_lookup_rebinds_it(monkeypatch):
    key = RebindingKey()
    monkeypatch.setattr(m, "EVALUATION_FUNC_MAP", standin_table(key))
    monkeypatch.setattr(m, "extract_framework_type_from", lambda info: key)
    key.armed = True
    assert m.evaluate_model(INFO, INPUTS) == OUTPUTS
    assert key.old_table_alive == [True]


def test_evaluate_model_while_another_thread_rebinds_the_table(monkeypatch):
    key = RebindingKey()  # not armed: hashed in Python, where threads may switch
    monkeypatch.setattr(m, "EVALUATION_FUNC_MAP", standin_table(key))
    monkeypatch.setattr(m, "extract_framework_type_from", lambda info: key)
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    readers = 8
    rounds = 3000
    overlap = 2  # rebinds each reader must call through
    left = [readers]
    lock = threading.Lock()
    done = threading.Event()  # the readers are done: the rebinder stops
    stop = threading.Event()  # a thread failed, or time ran out: all stop
    errors = []
    rebinds = [0]

    started = threading.Barrier(readers + 1)

    def read():
        try:
            started.wait()
            start = rebinds[0]
            ran = 0
            # On a busy machine the rebinder may not run at all before the
            # rounds are over, so the calls go on until it has.
            while ran < rounds or rebinds[0] - start < overlap:
                if stop.is_set():
                    return
                assert m.evaluate_model(INFO, INPUTS) == OUTPUTS
                ran += 1
        except BaseException as exc:
            errors.append(exc)
            stop.set()
        finally:
            with lock:
                left[0] -= 1
                if not left[0]:
                    done.set()

    def rebind():
        try:
            started.wait()
            while not (done.is_set() or stop.is_set()):
                m.EVALUATION_FUNC_MAP = Table(m.EVALUATION_FUNC_MAP)  # the old one is freed
                rebinds[0] += 1
        except BaseException as exc:
            errors.append(exc)
            stop.set()

    threads = [threading.Thread(target=read, daemon=True) for _ in range(readers)]
    threads.append(threading.Thread(target=rebind, daemon=True))
    try:
        for thread in threads:
            thread.start()
        late = join_all(threads, 240)
        stop.set()  # threads waiting for one another give up
        unfinished = join_all(threads, 60)
    finally:
        sys.setswitchinterval(previous)
    assert not unfinished, "a thread did not finish"
    assert errors == []
    assert not late, f"the threads gave up waiting for one another after {patience(240):.0f} s"
    assert rebinds[0] > 0
    assert m.evaluate_model(INFO, INPUTS) == OUTPUTS
