"""On a free-threaded build the modules declare that they run without the
interpreter lock, and importing them leaves it off."""

import sysconfig

import pytest

from compiled_modules import importable_modules

free_threaded = pytest.mark.skipif(
    not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="needs a free-threaded build"
)


@free_threaded
def test_importing_the_five_modules_keeps_the_lock_off(run_python):
    # A module that does not declare it would turn the lock on, with a
    # RuntimeWarning: here that warning is an error. (All five where their
    # dependencies are installed; the ThreadSanitizer environment lacks the
    # MLflow adapter's.)
    names = importable_modules()
    proc = run_python(f"""
        import importlib, sys, warnings
        warnings.simplefilter("error", RuntimeWarning)
        states = [sys._is_gil_enabled()]
        for name in {names!r}:
            importlib.import_module(name)
            states.append(sys._is_gil_enabled())
        print(json.dumps(states))
    """, env={"PYTHONWARNINGS": "error::RuntimeWarning"})
    assert proc.returncode == 0, proc.stderr
    assert proc.result == [False] * (len(names) + 1)


@free_threaded
def test_two_modules_initialising_at_once_share_one_function_type(run_python):
    # The first module to initialise publishes the function type the others
    # take; two initialising in two threads at once must agree on one.
    proc = run_python("""
        import importlib, threading
        barrier = threading.Barrier(2)
        modules = {}
        def load(name):
            barrier.wait()
            modules[name] = importlib.import_module(name)
        names = ["velkor.common.enum_", "velkor.modelshim"]
        threads = [threading.Thread(target=load, args=(n,)) for n in names]
        for t in threads: t.start()
        for t in threads: t.join()
        kinds = {type(modules[names[0]].StrEnum.has_value.__func__),
                 type(modules[names[1]].model_dump)}
        holder = sys.modules["_velkor_native_types_v3"]
        print(json.dumps([len(kinds), kinds == {holder.function_type},
                          sys._is_gil_enabled()]))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.result == [1, True, False]
