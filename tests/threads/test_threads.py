"""Many threads at once: the native functions give every thread exactly what
one thread alone gets, and the module-global reads stay correct while
another thread rebinds the global (never a stale or freed value; once the
rebinding stops, every call sees the last value bound).

The native functions run under the interpreter lock on the caller's thread,
but they call back into Python (pydantic models, enumerations' __hash__ and
__eq__, overridable methods), where the interpreter may switch threads. A
tiny switch interval makes it switch as often as it can.
"""

import json
import operator
import random
import sys
import threading
import traceback
import types

import pytest
from pydantic import BaseModel

from patience import join_all, patience
from velkor import _frametest as t
from velkor import modelshim
from velkor.common.enum_ import StrEnum
from velkor.common.schemas import DatabaseType
from velkor.inference_services import sqlforge, values
from velkor.inference_services.schemas import (
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsMatchType as Match,
    InferenceDatabaseRecordsSorting,
)
from velkor.inference_services.sqlforge import DBQueryBuilderFactory

THREADS = 12
OVERLAP = 2  # rounds or rebinds another thread must finish while one runs


@pytest.fixture(autouse=True)
def switch_often():
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


def run_threads(work, count=THREADS, timeout=600, stop=None):
    """Runs work(index) on `count` threads that start together; returns their
    results in index order, or raises the first failure. `stop` is set once
    a thread has failed or `timeout` seconds have passed, so that threads
    waiting for one another give up."""
    if stop is None:
        stop = threading.Event()
    barrier = threading.Barrier(count)
    results = [None] * count
    errors = []

    def main(index):
        try:
            barrier.wait()
            results[index] = work(index)
        except BaseException as exc:  # reported below, with its traceback
            errors.append(exc)
            stop.set()

    threads = [threading.Thread(target=main, args=(i,), daemon=True) for i in range(count)]
    for thread in threads:
        thread.start()
    late = join_all(threads, timeout)
    stop.set()
    assert not join_all(threads, 60), "a thread did not finish"
    if errors:
        raise errors[0]
    assert not late, f"the threads gave up waiting for one another after {patience(timeout):.0f} s"
    return results


def outcome(call, *args):
    """What a call gives: ("ok", result) or ("raised", type, message)."""
    try:
        return ("ok", call(*args))
    except Exception as exc:
        return ("raised", type(exc), str(exc))


def while_rebinding(rebind, cases, rounds=300):
    """Thread 0 calls rebind(n) for n = 0, 1, ... while the other threads run
    every case at least `rounds` times, each getting what it gets alone, and
    each goes on until thread 0 has rebound OVERLAP times while it ran; then
    the cases must still give that. Returns how often it rebound."""
    expected = [outcome(*case) for case in cases]
    rebinds = [0]
    left = [THREADS - 1]
    lock = threading.Lock()
    done = threading.Event()
    stop = threading.Event()

    def work(index):
        if index == 0:
            n = 0
            while not (done.is_set() or stop.is_set()):
                rebind(n)
                n += 1
                rebinds[0] = n
            return n
        try:
            start = rebinds[0]
            ran = 0
            # On a busy machine thread 0 may not run at all before the
            # rounds are over, so the calls go on until it has.
            while ran < rounds or rebinds[0] - start < OVERLAP:
                if stop.is_set():
                    return 0
                for case, want in zip(cases, expected):
                    assert outcome(*case) == want
                ran += 1
        finally:
            with lock:
                left[0] -= 1
                if not left[0]:
                    done.set()
        return 0

    rebinds = run_threads(work, stop=stop)[0]
    assert rebinds > 0
    for case, want in zip(cases, expected):
        assert outcome(*case) == want
    return rebinds


def python_code():
    """A call that runs Python code, where the interpreter may switch threads."""


def same_everywhere(cases, rounds):
    """Runs every case once alone, then at least `rounds` times on each
    thread in a thread-specific order; each thread must get what the single
    run got. The threads go on until each has seen every other finish
    OVERLAP rounds while it ran."""
    expected = [outcome(*case) for case in cases]
    finished = [0] * THREADS  # rounds each thread has finished
    overlapped = [False] * THREADS
    stop = threading.Event()

    def work(index):
        order = list(range(len(cases)))
        rng = random.Random(index)
        start = list(finished)
        # On a busy machine one thread may run all its rounds before another
        # starts: each goes on until all have run alongside one another.
        while finished[index] < rounds or not all(overlapped):
            if stop.is_set():
                return False
            rng.shuffle(order)
            for i in order:
                got = outcome(*cases[i])
                assert got == expected[i], (cases[i], got, expected[i])
            finished[index] += 1
            overlapped[index] = min(map(operator.sub, finished, start)) >= OVERLAP
        return True

    assert all(run_threads(work, stop=stop))
    return expected


# ---------------------------------------------------------------- SQL builders


def flt(column, match, value):
    return InferenceDatabaseRecordsFilter(column_name=column, match_type=match, match_value=value)


def srt(column, order="asc"):
    return InferenceDatabaseRecordsSorting(column_name=column, order_type=order)


DIALECTS = [DatabaseType.postgresql, DatabaseType.mssql, DatabaseType.oracle, DatabaseType.tibero]
FILTERS = [
    None,
    [],
    [flt("age", "eq", 30)],
    [flt("age", m.value, i) for i, m in enumerate(Match)],
    [flt("name", "like", "b%_b"), flt("score", "gte", 1.5), flt("id", "ne", None)],
]
SORTS = [None, [], srt("id", "desc"), [srt("created_at", "desc"), srt("id")]]
WINDOWS = [(None, None), (10, None), (None, 20), (10, 20), (0, 0)]
NAMES = ["users", "Mixed Case", 'q"uote', "br]acket", "schema.table", "1bad", "ünïcode_ok"]


def builder_cases(make):
    """Calls of every public method of each dialect's builder; `make(db)`
    gives the builder (a shared one, or a new one per call)."""
    cases = []
    for db in DIALECTS:
        for filters in FILTERS:
            for sorting in SORTS:
                for limit, offset in WINDOWS:
                    cases.append((lambda db, *a: make(db).build_select_query(*a),
                                  db, "users", sorting, filters, limit, offset))
        for name in NAMES:
            cases.append((lambda db, n: make(db).quote_identifier(n), db, name))
            cases.append((lambda db, n: make(db).build_schema_query(n), db, name))
        for query in ['SELECT "a" FROM t', 'SELECT "a FROM t', "SELECT [a FROM t",
                      "CREATE FUNCTION f()", "copy t to stdout", "SELECT 'copy' FROM t"]:
            cases.append((lambda db, q: make(db).validate_custom_query(q), db, query))
        for match in Match:
            cases.append((lambda db, m: make(db).get_operator(m), db, match))
        for limit, offset in WINDOWS:
            cases.append((lambda db, l, o: make(db).add_pagination("SELECT 1", l, o),
                          db, limit, offset))
    return cases


def test_builders_from_the_factory_are_the_same_on_every_thread():
    def made(db):
        b = DBQueryBuilderFactory.get_builder(db)
        return type(b), vars(b)

    cases = [(made, db) for db in DIALECTS]
    cases.append((DBQueryBuilderFactory.get_builder, DatabaseType.mysql))  # ValueError
    expected = same_everywhere(cases, rounds=2000)
    assert expected[-1][0] == "raised" and expected[-1][1] is ValueError


def test_a_shared_builder_gives_every_thread_the_same_sql():
    shared = {db: DBQueryBuilderFactory.get_builder(db) for db in DIALECTS}
    expected = same_everywhere(builder_cases(shared.__getitem__), rounds=40)
    assert any(e[0] == "raised" for e in expected)  # invalid unquoted names among them


def test_new_builders_per_call_give_every_thread_the_same_sql():
    same_everywhere(builder_cases(DBQueryBuilderFactory.get_builder), rounds=20)


# ---------------------------------------------------------------- StrEnum.has_value


class Colour(StrEnum):
    red = "r"
    green = "g"
    blue = values.InferenceDatabaseRecordsMatchType.eq.value


def test_has_value_is_the_same_on_every_thread():
    cases = []
    for enum_cls in [Colour, values.InferenceDatabaseRecordsMatchType,
                     values.InferenceDatabaseRecordsSortOrderType]:
        for value in ["r", "g", "eq", "like", "asc", "desc", "", "nope", "RED"]:
            cases.append((enum_cls.has_value, value))
        cases.append((enum_cls.has_value, 5))  # TypeError: exact str only
    same_everywhere(cases, rounds=3000)


# ---------------------------------------------------------------- modelshim


class Address(BaseModel):
    city: str
    zip_code: str


class Person(BaseModel):
    name: str
    age: int
    address: Address
    tags: list = []


PERSON = {"name": "Ann", "age": "41", "address": {"city": "Z", "zip_code": "8001"}, "tags": ["a"]}


@pytest.fixture
def person_file(tmp_path):
    path = tmp_path / "person.json"
    path.write_text(json.dumps(PERSON), encoding="utf-8")
    return path


def modelshim_cases(person_file):
    person = modelshim.model_validate(Person, PERSON)
    return [
        (modelshim.model_dump, person),
        (lambda p: modelshim.model_dump(p, exclude={"tags"}), person),
        (modelshim.model_dump_json, person),
        (modelshim.model_validate, Person, PERSON),
        (modelshim.model_validate, Person, {"name": "x"}),  # ValidationError
        (modelshim.model_validate_json, Person, json.dumps(PERSON)),
        (modelshim.model_validate_file, Person, person_file),
        (lambda cls: sorted(modelshim.get_model_fields(cls)), Person),
        (lambda cls: modelshim.get_model_fields(cls) is Person.model_fields, Person),
    ]


def test_modelshim_is_the_same_on_every_thread(person_file):
    expected = same_everywhere(modelshim_cases(person_file), rounds=300)
    assert expected[0] == ("ok", {"name": "Ann", "age": 41,
                                  "address": {"city": "Z", "zip_code": "8001"}, "tags": ["a"]})


class Truthy:
    """A true value whose truth is computed in Python (a switch point)."""

    def __bool__(self):
        return True


def test_modelshim_while_another_thread_rebinds_pydantic_v2(person_file):
    """Every value bound is true, so every call must behave as pydantic 2."""

    def rebind(n):
        modelshim.PYDANTIC_V2 = [True, Truthy(), 1, "yes"][n % 4]

    try:
        while_rebinding(rebind, modelshim_cases(person_file))
    finally:
        modelshim.PYDANTIC_V2 = True


# ---------------------------------------------------------------- module-global reads


@pytest.fixture
def frametest_target():
    yield
    t.target = "initial"


def test_a_global_rebound_by_another_thread_is_never_stale_or_freed(frametest_target):
    """One thread binds value-0, value-1, ... (new strings, freed as soon as
    the next is bound); the others read it directly and through a function
    that runs Python code between its read and its return. A reader sees
    values that were bound, in the order they were bound, and the last one
    once the writer has stopped."""
    done = threading.Event()
    stop = threading.Event()
    last = 300000
    # The writer stops at each checkpoint until every reader has read the
    # value bound there: every reader reads while the value changes, however
    # the threads are scheduled.
    checkpoint = last // 2
    meet = threading.Barrier(THREADS, timeout=patience(600))

    def number(value):
        assert type(value) is str and value.startswith("value-"), value
        return int(value[len("value-"):])

    def writer():
        for n in range(last + 1):
            t.target = f"value-{n}"
            if n % checkpoint == 0:
                meet.wait()
        done.set()
        return last

    def reader():
        seen = -1
        distinct = set()
        while not done.is_set():
            if stop.is_set():
                return None
            for read in (t.read_target, lambda: t.hold_target(python_code)):
                n = number(read())
                assert seen <= n <= last
                if n % checkpoint == 0 and n not in distinct:
                    meet.wait()
                seen = n
                distinct.add(n)
        for _ in range(100):
            assert t.read_target() == f"value-{last}"
            assert t.hold_target(python_code) == f"value-{last}"
        return len(distinct)

    def work(index):
        try:
            return writer() if index == 0 else reader()
        except BaseException:
            meet.abort()  # no one waits at a checkpoint for a thread that failed
            raise

    t.target = "value-0"
    distinct = run_threads(work, stop=stop)[1:]
    assert t.read_target() == f"value-{last}"
    # Every reader saw the value change under it.
    assert min(distinct) > 1


def test_rebinding_the_builders_globals_while_threads_build_sql():
    """sqlforge reads its match-type and sorting classes from module globals
    at each call (caching the match types' operator table by the class's
    type tag). Another thread keeps rebinding them to new stand-ins that give
    the same answers (a namespace of the same members, a one-class tuple for
    isinstance), each freed at the next rebinding: every call must still
    give the single-threaded SQL."""
    real_match, real_sorting = sqlforge.InferenceDatabaseRecordsMatchType, \
        sqlforge.InferenceDatabaseRecordsSorting
    pg = DBQueryBuilderFactory.get_builder(DatabaseType.postgresql)
    cases = [(pg.build_select_query, "users", sorting, filters, 5, 1)
             for filters in FILTERS[2:] for sorting in SORTS]
    cases += [(pg.get_operator, m) for m in Match]

    def rebind(n):
        sqlforge.InferenceDatabaseRecordsMatchType = (
            real_match if n % 3 == 0
            else types.SimpleNamespace(**{m.name: m for m in real_match}))
        sqlforge.InferenceDatabaseRecordsSorting = real_sorting if n % 2 == 0 else (real_sorting,)

    try:
        while_rebinding(rebind, cases)
    finally:
        sqlforge.InferenceDatabaseRecordsMatchType = real_match
        sqlforge.InferenceDatabaseRecordsSorting = real_sorting


def test_a_failure_keeps_its_line_while_another_thread_fails(frametest_target, source_line):
    """hold_target fails where its callback raised; cleaning up on the way out
    frees the value it held, whose __del__ lets another thread fail in native
    code before the first failure is reported. Each keeps its own line."""
    other = {}

    def fail_elsewhere():
        try:
            t.raise_value_error()
        except ValueError as exc:
            other["entry"] = traceback.extract_tb(exc.__traceback__)[-1]

    class FreedOnTheWayOut:
        def __del__(self):
            thread = threading.Thread(target=fail_elsewhere)
            thread.start()
            thread.join()

    def callback():
        t.target = "rebound"  # `hold_target` now holds the only reference
        raise KeyError("from the callback")

    t.target = FreedOnTheWayOut()
    with pytest.raises(KeyError) as raised:
        t.hold_target(callback)
    [entry] = [e for e in traceback.extract_tb(raised.value.__traceback__)
               if e.name == "velkor._frametest.hold_target"]
    assert "if (!ignored) return vk::fail();" in source_line(entry.filename, entry.lineno)
    assert other["entry"].name == "velkor._frametest.raise_value_error"
    assert "vk::fail()" in source_line(other["entry"].filename, other["entry"].lineno)


def test_cached_class_and_record_reads_while_another_thread_rebinds():
    """has_value, get_builder and the builders keep what they read from
    classes and records per type and version tag. Another thread keeps
    rebinding those attributes to new, equal objects (each freed at the next
    rebinding): every call must give what it gives alone."""

    class Shifting(StrEnum):
        A = "A"
        B = "B"

    class Factory(DBQueryBuilderFactory):
        _builders = dict(DBQueryBuilderFactory._builders)

    sort = InferenceDatabaseRecordsSorting(column_name="col", order_type="desc")
    pg = DBQueryBuilderFactory.get_builder(DatabaseType.postgresql)
    cases = [(Shifting.has_value, v) for v in ["A", "B", "C"]]
    cases += [(lambda t: type(Factory.get_builder(t)).__name__, t) for t in DatabaseType]
    cases += [(pg.build_select_query, "t", sort)]

    def rebind(n):
        Shifting._value2member_map_ = {"A": Shifting.A, "B": Shifting.B}
        Factory._builders = dict(DBQueryBuilderFactory._builders)
        sort.__dict__["column_name"] = "".join(["co", "l"])  # a new string each time

    while_rebinding(rebind, cases)
