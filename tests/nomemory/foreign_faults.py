"""Faults of the interpreter and of foreign libraries under allocation
failures that these tests work around or exempt, shown without any of our
code. Run `timeout 20 python foreign_faults.py <name>`: where the fault is
fixed, each prints "only MemoryError" (besides what the call raises anyway,
and no lock left held) and ends.

unwind     (3.11 to 3.13; harness.FROM_WINDOW): with every allocation
           failing, an exception unwinding to a handler at a bytecode offset
           above 256 never gets there: boxing the offset in an int fails and
           the unwinding starts over, forever.
enum-from  (3.11): with allocations failing from one point on while Enum's
           metaclass builds a class (the functional API), the interpreter
           aborts ("Fatal Python error: ... Cannot recover from stack
           overflow", or "from MemoryErrors while normalizing exceptions").
enum-one   (3.11): with one allocation failing there, some end in
           "SystemError: <function EnumType.__getattr__ ...> returned NULL
           without setting an exception" (harness.CONVERSIONS).
setattr    (3.13 to 3.15): setting a new attribute of a class, with one
           allocation failing as its dict grows, raises AttributeError
           ("type object 'Tone' has no attribute 'dark_grey'") without a
           MemoryError: type.__setattr__ reports any failure to store so.
           Enum's class creation stores each member so (enum-one shows it
           there: "... has no attribute 'light'"); calls_enum.py tolerates
           it for the functional-API call on 3.14 and 3.15 (on 3.13 that
           call is exempt for genexpr).
format     (3.11.2, Debian 12's; not 3.11.7): PyErr_Format, with one
           allocation failing as it formats the message, raises the
           exception with an empty message and no MemoryError (len(0) raises
           TypeError('')); harness.FORMAT_LOSES_MESSAGE finds it at start.
lost       (3.11 to 3.13): a Python function raising an exception with a
           formatted message, with one allocation failing, ends twice in
           "SystemError: error return without exception set"
           (harness.CONVERSIONS).
lock-exit  (3.11 to 3.14; not 3.15): `with lock:` leaves a threading.Lock
           held when allocating the tuple of the three arguments of the
           lock's __exit__ fails (it packs them before it releases; the
           interpreter reuses freed tuples, so this needs none to be free,
           as it happens in a long sweep).
mlflow-lock (MLflow on 3.11 to 3.14): lock-exit in MLflow's trace_disabled
           (what mlflow.pyfunc.load_model is wrapped in): its
           _trace_disabled_lock stays held and the next load blocks for
           good (calls_mlflow.TRACE_DISABLED_LOCK, Scenario.left_held).
twins      not a fault: `python foreign_faults.py twins "<scenario>" <mode>
           [<allocation count>]` runs that sweep as runner.py does, with
           the plain-Python twins of the five modules (bench/twins) in their
           place, none of our native code loaded (twins/sitecustomize.py),
           and prints how it ended. The count of a long call fixes the
           points its sweep tries.
get-logged-model (3.14.10, 3.15.2): with allocations failing from one
           point on, the interpreter crashes (-11) in MLflow's
           get_logged_model, at `SqlLoggedModel.model_id == model_id`: an
           error comes back there with no exception set, and the eval loop,
           unwinding to the `with` block's handler, reads the missing
           exception (tstate->current_exception, NULL). With the twins,
           `twins "mlflow: a loader loading the scikit-learn model" from
           8300` (3.14) and `twins "mlflow: evaluate_model, scikit-learn
           model from the store" from 8300` (3.15) crash so at allocation
           1212, the point after 1..120 and three strides: whether a point
           meets it depends on what the process did before
           (calls_mlflow.LOGGED_MODEL_CRASH).
genexpr    (3.12.1, 3.13.0 and 3.13.5; not 3.13.5t): once creating a
           generator failed for an allocation, a later call of the function
           that made it crashes the process (scenarios.GENERATOR_FAULT).
repr       (3.11 to 3.13): a dict whose repr() fails for one allocation can
           stay in the record of reprs in progress, and shows as {...} from
           then on (Py_ReprLeave cannot shrink the record's list).
protobuf   (protobuf 7's upb module): with one allocation failing, the name
           of an enum value (EnumTypeWrapper.Name, which MLflow's
           MlflowException asks for) crashes the process (-11, in
           google/_upb/_message.abi3.so; calls_mlflow.PROTOBUF_CRASH).
pydantic   (pydantic-core 2): with one allocation failing in a model's
           dump or validation, some raise PanicException("PyObject pointer
           is null"); with allocations failing from one point on, the
           process aborts ("panic in a destructor during cleanup"). So the
           modelshim calls forward to stand-in models (calls_modelshim.py).
"""

import enum
import functools
import gc
import os
import sys
import threading

import _testcapi


def handled_late():
    padding = "\n".join(f"    a{i} = a{i - 1}" for i in range(1, 120))
    namespace = {}
    exec(f"def handled_late():\n    a0 = 0\n{padding}\n    try:\n        return [a0] * 3\n"
         f"    except KeyError:\n        return None\n", namespace)
    return namespace["handled_late"]


class Shade(str, enum.Enum):
    @staticmethod
    def _generate_next_value_(name, start, count, last_values):
        return name


def make_enum():
    return Shade("Tone", "light dark_grey")


def set_attributes():
    # Enough names that the class's dict grows more than once.
    tone = type("Tone", (), {})
    for name in ("light", "dark_grey", "grey", "dark", "black", "white", "pale", "deep",
                 "warm", "cold", "bright", "dim"):
        setattr(tone, name, name)


class Record:
    @classmethod
    def validate(cls, data):
        if set(data) != {"name", "age"}:
            raise ValueError(f"not a record: {data!r}")
        return cls()


def pydantic_dump():
    import pydantic

    class Point(pydantic.BaseModel):
        x: int
        label: str

    point = Point(x=1, label="a")
    return lambda: (point.model_dump(), Point.model_validate({"x": "2", "label": "b"}))


def stuck_repr():
    flavours = {"keras": {}, "python_function": {}}

    def show():
        if repr(flavours) != "{'keras': {}, 'python_function': {}}":
            raise AssertionError(f"shown as {flavours!r} after a failure")
        return repr(flavours)

    return show


LOCK = threading.Lock()


def with_lock():
    with LOCK:
        return [1, 2]


def mlflow_quiet():
    os.environ.update(MLFLOW_DISABLE_TELEMETRY="true", DO_NOT_TRACK="true")
    from mlflow.tracing import provider

    return provider.trace_disabled(lambda: [1, 2])


def mlflow_lock():
    from mlflow.tracing import provider

    return provider._trace_disabled_lock


def drained_tuples():
    """Holds enough tuples of three that the next ones come from the
    allocator, not from the interpreter's list of freed ones."""
    return [(i, i, i) for i in range(100_000)]


def protobuf_name():
    from google.protobuf import descriptor_pb2

    kind = descriptor_pb2.FieldDescriptorProto.Type
    number = kind.Value("TYPE_STRING")
    return lambda: kind.Name(number)


NAMES = ["a", "b"]


def make_names():
    return (name for name in NAMES)


def names():
    return list(make_names())


# name -> (call, attempts, the failures: (first, last) for allocation n; 0: no end)
FAULTS = {
    "unwind": (handled_late(), 1, lambda n: (n - 1, 0)),
    "enum-from": (make_enum, 400, lambda n: (n - 1, n - 1 + 20_000)),
    "enum-one": (make_enum, 400, lambda n: (n - 1, n)),
    "setattr": (set_attributes, 400, lambda n: (n - 1, n)),
    "lost": (lambda: Record.validate({"name": "Bo"}), 80, lambda n: (n - 1, n)),
    "format": (functools.partial(len, 0), 10, lambda n: (n - 1, n)),
    "repr": (stuck_repr(), 30, lambda n: (n - 1, n)),
    "lock-exit": (with_lock, 30, lambda n: (n - 1, n)),
    "mlflow-lock": (mlflow_quiet, 300, lambda n: (n - 1, n - 1 + 20_000)),
    "genexpr": (names, 5, lambda n: (n - 1, n)),
    "pydantic": (pydantic_dump, 100, lambda n: (n - 1, n)),
    "protobuf": (protobuf_name, 30, lambda n: (n - 1, n)),
}


def attempt(call, window, arm=_testcapi.set_nomemory, disarm=_testcapi.remove_mem_hooks):
    arm(*window)
    try:
        call()
    except BaseException as exc:  # noqa: BLE001 - shown below
        disarm()
        return exc
    disarm()
    return None


# name -> the lock whose `with` the call runs (checked after each attempt)
HELD = {"lock-exit": lambda: LOCK, "mlflow-lock": mlflow_lock}


def sweep_twins(name, mode, count=None):
    import tempfile

    import runner

    runner.CHILD_PATH.insert(0, runner.HERE / "twins")
    hints = {name: {"count": int(count)}} if count else None
    with tempfile.TemporaryDirectory() as workdir:
        result = runner.run_calls([(name, mode)], workdir, hints)[(name, mode)]
    for crash in result.get("foreign_crashes", []):
        print(f"crashed at {crash['n']} ({crash['library']}), in\n  {crash['frame']}\n"
              "and went on after it")
    print("\n".join(runner.problems_of(result)) or f"clean: {result['outcomes']}")


if __name__ == "__main__" and sys.argv[1] == "twins":
    sweep_twins(*sys.argv[2:])
elif __name__ == "__main__":
    call, attempts, window = FAULTS[sys.argv[1]]
    if call in (pydantic_dump, mlflow_quiet, protobuf_name):
        call = call()
    lock = HELD.get(sys.argv[1], lambda: None)()
    try:
        call()
        usual = None
    except Exception as exc:  # noqa: BLE001 - what the call raises without failures
        usual = type(exc)
        usual_text = str(exc)
    gc.disable()
    others = 0
    for n in range(1, attempts + 1):
        held = drained_tuples() if lock else None
        exc = attempt(call, window(n))
        del held
        if lock and lock.locked():
            others += 1
            print(f"allocation {n}: {exc!r}, and the lock stays held")
            lock.release()
        if call is names:  # the genexpr fault crashes the call after the failure
            print(f"allocation {n}: then {names()}", flush=True)
        lost_text = usual and type(exc) is usual and usual_text and not str(exc)
        if exc is not None and not isinstance(exc, MemoryError) and (type(exc) is not usual
                                                                     or lost_text):
            others += 1
            print(f"allocation {n}: {exc!r}")
    if not others:
        print("only MemoryError")
