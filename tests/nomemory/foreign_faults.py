"""Faults of the interpreter and of pydantic-core under allocation failures
that these tests work around or exempt, shown without any of our code. Run
`timeout 20 python foreign_faults.py <name>`: where the fault is fixed,
each prints "only MemoryError" (besides what the call raises anyway) and
ends.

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
lost       (3.11 to 3.13): a Python function raising an exception with a
           formatted message, with one allocation failing, ends twice in
           "SystemError: error return without exception set"
           (harness.CONVERSIONS).
genexpr    (3.12.1, 3.13.0 and 3.13.5; not 3.13.5t): once creating a
           generator failed for an allocation, a later call of the function
           that made it crashes the process (scenarios.GENERATOR_FAULT).
repr       (3.11 to 3.13): a dict whose repr() fails for one allocation can
           stay in the record of reprs in progress, and shows as {...} from
           then on (Py_ReprLeave cannot shrink the record's list).
pydantic   (pydantic-core 2): with one allocation failing in a model's
           dump or validation, some raise PanicException("PyObject pointer
           is null"); with allocations failing from one point on, the
           process aborts ("panic in a destructor during cleanup"). So the
           modelshim calls forward to stand-in models (calls_modelshim.py).
"""

import enum
import gc
import sys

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
    "lost": (lambda: Record.validate({"name": "Bo"}), 80, lambda n: (n - 1, n)),
    "repr": (stuck_repr(), 30, lambda n: (n - 1, n)),
    "genexpr": (names, 5, lambda n: (n - 1, n)),
    "pydantic": (pydantic_dump, 100, lambda n: (n - 1, n)),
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


if __name__ == "__main__":
    call, attempts, window = FAULTS[sys.argv[1]]
    if call is pydantic_dump:
        call = pydantic_dump()
    try:
        call()
        usual = None
    except Exception as exc:  # noqa: BLE001 - what the call raises without failures
        usual = type(exc)
    gc.disable()
    others = 0
    for n in range(1, attempts + 1):
        exc = attempt(call, window(n))
        if call is names:  # the genexpr fault crashes the call after the failure
            print(f"allocation {n}: then {names()}", flush=True)
        if exc is not None and not isinstance(exc, MemoryError) and type(exc) is not usual:
            others += 1
            print(f"allocation {n}: {exc!r}")
    if not others:
        print("only MemoryError")
