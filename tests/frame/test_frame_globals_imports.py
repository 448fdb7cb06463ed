"""Module-global reads (module dict, then builtins, cached until either changes)
and import statements."""

import builtins
import gc
import json
import os
import sys
import weakref
import xml.dom

import pytest

import velkor.common.schemas
from velkor import _frametest as t
from velkor import _frametest_other_rule as other

SENTINEL = object()


@pytest.fixture
def module_globals():
    """The test module's dict, restored afterwards (target, len, builtins.target)."""
    yield vars(t)
    t.target = "initial"
    vars(t).pop("len", None)
    vars(builtins).pop("target", None)


# A read through get() and one through hold() (a copy per thread without the
# interpreter lock).
READS = pytest.mark.parametrize("read", [t.read_target, t.read_held_target],
                                ids=["get", "hold"])


@READS
def test_global_read_sees_every_rebinding(module_globals, read):
    assert read() == "initial"
    assert read() == "initial"  # cached
    t.target = "patched"
    assert read() == "patched"
    module_globals["target"] = SENTINEL
    assert read() is SENTINEL
    del t.target
    with pytest.raises(NameError) as info:
        read()
    assert str(info.value) == "name 'target' is not defined"
    builtins.target = "from builtins"
    assert read() == "from builtins"
    t.target = "module wins"
    assert read() == "module wins"
    vars(builtins).pop("target")
    assert read() == "module wins"


def test_global_falls_back_to_builtins(module_globals):
    assert t.read_len() is builtins.len
    fake_len = object()
    t.len = fake_len
    assert t.read_len() is fake_len
    del t.len
    assert t.read_len() is builtins.len
    real_len = builtins.len
    builtins.len = fake_len
    try:
        seen = t.read_len()
    finally:
        builtins.len = real_len
    assert seen is fake_len
    assert t.read_len() is real_len


class Value:
    """A new object per test, freed as soon as nothing holds it."""


@pytest.mark.parametrize("hold, read", [(t.hold_target, t.read_target),
                                        (t.hold_held_target, t.read_held_target)],
                         ids=["get", "hold"])
def test_a_value_read_stays_alive_while_the_global_is_rebound(module_globals, hold, read):
    """A read keeps the object it read even when the code it runs next (here
    a callback; or another thread) rebinds the global and so drops the
    module's reference: get() hands out a strong reference, as LOAD_GLOBAL
    does; hold() gives the value without one where this thread keeps a copy,
    which is not replaced while the value is in use (a nested read meanwhile
    sees the rebinding). A borrowed read would hand back a freed object here.
    The copy may keep a rebound value until the thread reads the global
    again."""
    t.target = Value()
    alive = weakref.ref(t.target)
    seen = []

    def rebind():
        t.target = "rebound"
        gc.collect()
        seen.append((alive() is not None, read()))

    held = hold(rebind)
    assert seen == [(True, "rebound")]
    assert held is alive()
    del held
    assert read() == "rebound"
    gc.collect()
    assert alive() is None


class Collider(str):
    """A builtins key that the search for `target` compares with: its __eq__
    binds the module's own `target` mid-search, and it answers equal."""

    def __hash__(self):
        return hash("target")

    def __eq__(self, other):
        if other == "target" and "target" not in vars(t):
            t.target = "bound during the search"
        return str.__eq__(self, other)


@READS
def test_a_global_bound_during_the_search_is_seen_at_the_next_read(module_globals, read):
    """The value found in builtins is what that read returns, but it is not
    kept as current for the module dict that changed meanwhile."""
    del t.target
    key = Collider("target")
    vars(builtins)[key] = "from builtins"
    try:
        first = read()
        second = read()
    finally:
        del vars(builtins)[key]
    assert first == "from builtins"
    assert second == "bound during the search"


def test_each_library_reads_its_own_module(module_globals):
    t.target = "patched"
    assert other.read_target() == "initial"
    assert other.read_target.__globals__ is vars(other)


@pytest.mark.parametrize(
    "which, expected",
    [
        ("json", json),
        ("os.path", os),  # `import os.path` binds the top-level package
        ("os.path as", os.path),  # `import os.path as p` binds the submodule
        ("relative", velkor.common.schemas),  # `from .common import schemas` in velkor
        ("submodule", xml.dom),  # `from xml import dom`
    ],
)
def test_imports(which, expected):
    assert t.run_import(which) is expected


def test_import_of_a_missing_name():
    with pytest.raises(ImportError) as info:
        t.run_import("missing")
    assert str(info.value).startswith("cannot import name 'no_such_name'")


def test_imports_load_modules_not_imported_yet(run_python):
    proc = run_python(
        """
        from velkor import _frametest
        names = ["xml.dom", "velkor.common.schemas"]
        before = [name in sys.modules for name in names]
        results = [_frametest.run_import("submodule"), _frametest.run_import("relative")]
        after = [r is sys.modules[n] for r, n in zip(results, names)]
        # A loaded submodule that its package no longer binds is taken from sys.modules.
        import xml
        del xml.dom
        unbound = _frametest.run_import("submodule") is sys.modules["xml.dom"]
        print(json.dumps({"before": before, "after": after, "unbound": unbound}))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.result == {"before": [False, False], "after": [True, True], "unbound": True}


@pytest.mark.parametrize(
    "which, blocked", [("json", "json"), ("os.path", "os.path"), ("os.path as", "os.path")]
)
def test_import_blocked_by_none_in_sys_modules(monkeypatch, which, blocked):
    monkeypatch.setitem(sys.modules, blocked, None)
    with pytest.raises(ModuleNotFoundError) as info:
        t.run_import(which)
    assert str(info.value) == f"import of {blocked} halted; None in sys.modules"


def test_from_import_blocked_by_none_in_sys_modules(monkeypatch):
    monkeypatch.setitem(sys.modules, "json", None)
    with pytest.raises(ModuleNotFoundError) as info:
        t.run_import("missing")  # from json import loads, no_such_name
    assert str(info.value) == "import of json halted; None in sys.modules"
