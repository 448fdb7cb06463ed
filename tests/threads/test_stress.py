"""Many threads at once over shared objects, while other threads rebind what
the native caches depend on: class and instance attributes, methods, enum
lookups and module globals. Readers call every public function of the
modules; each call must give one of the answers it gives single-threaded in
the states the rebinders move between, nothing may crash, and once the
rebinding stops every call gives exactly its single-threaded answer.

On a free-threaded build the threads truly run at once (the tests never turn
the interpreter lock on); with the lock, a tiny switch interval makes the
interpreter switch as often as it can.
"""

import json
import random
import sys
import threading
import types
from types import SimpleNamespace

import pytest
from pydantic import BaseModel

from patience import join_all, patience
from velkor import modelshim
from velkor.common.enum_ import StrEnum
from velkor.common.schemas import DatabaseType
from velkor.inference_services import sqlforge
from velkor.inference_services.schemas import (
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsMatchType as Match,
    InferenceDatabaseRecordsSorting,
)
from velkor.inference_services.sqlforge import DBQueryBuilderFactory, PostgreSQLQueryBuilder

READERS = 6
ROUNDS = 60
OVERLAP = 3  # rebinds of each rebinder that each reader must read through


@pytest.fixture(autouse=True)
def switch_often():
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


def outcome(call, *args):
    """What a call gives: ("ok", result) or ("raised", type, message)."""
    try:
        return ("ok", call(*args))
    except Exception as exc:
        return ("raised", type(exc), str(exc))


def answers(cases, states):
    """Each case's answers, one per state (`states` set the shared objects)."""
    seen = [set() for _ in cases]
    for enter in states:
        enter()
        for i, case in enumerate(cases):
            seen[i].add(repr(outcome(*case)))
    return seen


def stress(cases, states, rebinders, timeout=600):
    """Readers run every case at least ROUNDS times in their own order while
    each rebinder(n) runs on a thread of its own for n = 0, 1, ...; a reader
    goes on until every rebinder has rebound OVERLAP times while it read.
    Then states[0] is entered again and every case must give its answer
    there."""
    allowed = answers(cases, states)
    states[0]()
    final = [repr(outcome(*case)) for case in cases]
    done = threading.Event()  # the readers are done: the rebinders stop
    stop = threading.Event()  # a thread failed, or time ran out: all stop
    barrier = threading.Barrier(READERS + len(rebinders))
    errors = []
    rebinds = [0] * len(rebinders)  # each rebinder's finished rebinds
    # per reader: each rebinder's rebinds finished while that reader read
    seen = [[0] * len(rebinders) for _ in range(READERS)]

    def read(index):
        rng = random.Random(index)
        order = list(range(len(cases)))
        start = list(rebinds)
        rounds = 0
        # On a busy machine the rebinders may not run at all before ROUNDS
        # are over, so reading goes on until they have.
        while rounds < ROUNDS or min(seen[index]) < OVERLAP:
            if stop.is_set():
                return
            rng.shuffle(order)
            for i in order:
                got = repr(outcome(*cases[i]))
                assert got in allowed[i], (cases[i], got, allowed[i])
            rounds += 1
            seen[index] = [now - then for now, then in zip(rebinds, start)]

    def rebind(index):
        n = 0
        while not (done.is_set() or stop.is_set()):
            rebinders[index](n)
            n += 1
            rebinds[index] = n

    def main(work, index):
        try:
            barrier.wait()
            work(index)
        except BaseException as exc:  # reported below
            errors.append(exc)
            stop.set()

    readers = [threading.Thread(target=main, args=(read, i), daemon=True)
               for i in range(READERS)]
    writers = [threading.Thread(target=main, args=(rebind, i), daemon=True)
               for i in range(len(rebinders))]
    for thread in readers + writers:
        thread.start()
    late = join_all(readers, timeout)
    if late:
        stop.set()  # readers waiting for a stuck rebinder give up
    done.set()
    assert not join_all(readers + writers, 60), "a thread did not finish"
    if errors:
        raise errors[0]
    # each rebinder's fewest rebinds under any one reader
    rebound = [min(counts) for counts in zip(*seen)]
    assert not late, (f"the readers gave up waiting for the rebinders after {patience(timeout):.0f} s", rebound)
    states[0]()
    assert [repr(outcome(*case)) for case in cases] == final


# ---------------------------------------------------------------- the shared objects


class Colour(StrEnum):
    RED = "r"
    GREEN = "g"


class Factory(DBQueryBuilderFactory):
    _builders = dict(DBQueryBuilderFactory._builders)


class Quoting(PostgreSQLQueryBuilder):
    """A dialect whose methods the rebinders override and restore."""


def quote_through_base(self, identifier):
    return PostgreSQLQueryBuilder.quote_identifier(self, identifier)


def paginate_through_base(self, query, limit=None, offset=None):
    return PostgreSQLQueryBuilder.add_pagination(self, query, limit, offset)


def flt(column, match, value):
    return InferenceDatabaseRecordsFilter(column_name=column, match_type=match, match_value=value)


SORT = InferenceDatabaseRecordsSorting(column_name="created_at", order_type="desc")
FILTERS = [flt("age", "gte", 3000), flt("name", "like", "a%"), flt("id", "ne", None)]
BUILDERS = {db: DBQueryBuilderFactory.get_builder(db)
            for db in (DatabaseType.postgresql, DatabaseType.mssql, DatabaseType.oracle,
                       DatabaseType.tibero)}
QUOTING = Quoting()


class Person(BaseModel):
    name: str
    age: int


PERSON = {"name": "Ann", "age": "41"}
ANN = modelshim.model_validate(Person, PERSON)


def builder_cases():
    cases = []
    for builder in [*BUILDERS.values(), QUOTING]:
        cases += [
            (builder.build_select_query, "users", [SORT], FILTERS, 10, 5),
            (builder.build_select_query, "users", SORT, None, None, None),
            (builder.build_schema_query, "users"),
            (builder.quote_identifier, "Mixed Case"),
            (builder.validate_custom_query, 'SELECT "a" FROM t'),
            (builder.add_pagination, "SELECT 1", 3, 4),
        ]
        cases += [(builder.get_operator, m) for m in Match]
    cases += [(made, factory, db) for factory in (Factory, DBQueryBuilderFactory)
              for db in DatabaseType]
    return cases


def made(factory, db):
    builder = factory.get_builder(db)
    return type(builder).__name__, vars(builder)


def enum_cases():
    return [(cls.has_value, v)
            for cls in (Colour, Match)
            for v in ("r", "g", "b", "eq", "like", "nope")]


def modelshim_cases():
    return [
        (modelshim.model_dump, ANN),
        (modelshim.model_dump_json, ANN),
        (modelshim.model_validate, Person, PERSON),
        (modelshim.model_validate, Person, {"name": "x"}),  # a validation error
        (modelshim.model_validate_json, Person, json.dumps(PERSON)),
        (lambda cls: sorted(modelshim.get_model_fields(cls)), Person),
    ]


# ---------------------------------------------------------------- the rebinders


def rebind_class_attributes(n):
    """New, equal class attributes; and a value that comes and goes."""
    Factory._builders = dict(DBQueryBuilderFactory._builders)
    mapping = dict(Colour._value2member_map_)
    if n % 2:
        mapping["b"] = Colour.RED
    else:
        mapping.pop("b", None)
    Colour._value2member_map_ = mapping


def rebind_instance_attributes(n):
    """New strings equal to the old ones, in builders and records."""
    for builder in BUILDERS.values():
        builder.identifier_quote = "".join(builder.identifier_quote)
    SORT.__dict__["column_name"] = "".join(["created", "_at"])
    FILTERS[0].__dict__["match_value"] = int("3000")  # not a cached small int


def rebind_methods(n):
    """Overrides that give the base's answers, set and deleted in turn."""
    if n % 2:
        Quoting.quote_identifier = quote_through_base
        Quoting.add_pagination = paginate_through_base
    else:
        for name in ("quote_identifier", "add_pagination"):
            if name in vars(Quoting):
                delattr(Quoting, name)


REAL_MATCH = sqlforge.InferenceDatabaseRecordsMatchType


def rebind_globals(n):
    """Module globals the functions read at each call, bound to stand-ins
    that give the same answers."""
    sqlforge.InferenceDatabaseRecordsMatchType = (
        REAL_MATCH if n % 3 == 0 else types.SimpleNamespace(**{m.name: m for m in REAL_MATCH}))
    modelshim.PYDANTIC_V2 = [True, 1, "yes"][n % 3]


def initial_state():
    rebind_class_attributes(0)
    rebind_methods(0)
    sqlforge.InferenceDatabaseRecordsMatchType = REAL_MATCH
    modelshim.PYDANTIC_V2 = True


def other_state():
    rebind_class_attributes(1)
    rebind_methods(1)


@pytest.fixture
def restored():
    yield
    initial_state()


def test_every_function_while_caches_lose_what_they_hold(restored):
    cases = builder_cases() + enum_cases() + modelshim_cases()
    stress(cases, [initial_state, other_state],
           [rebind_class_attributes, rebind_instance_attributes, rebind_methods, rebind_globals])


def test_the_mlflow_adapter_while_its_table_is_rebound():
    mlflow = pytest.importorskip("velkor.model_registry.methods.frameworks.mlflow")
    from velkor.model_registry.values import ModelFramework as F

    table = mlflow.EVALUATION_FUNC_MAP

    def info(flavors):
        return SimpleNamespace(flavors=flavors, artifact_path=None, model_uri="models:/m")

    def run(uri):
        return SimpleNamespace(info=SimpleNamespace(artifact_uri=uri))

    cases = [(mlflow.extract_framework_type_from, info(flavors))
             for flavors in ({"python_function": {}, "sklearn": {}}, {"onnx": {}, "pyfunc": {}},
                             {"xgboost": {}, "tensorflow": {}}, {F.xgboost: {}}, {})]
    cases.append((mlflow._resolve_model_artifact_uri, run("file:///srv/runs/1/a/artifacts"),
                  info({})))

    def rebind_table(n):
        mlflow.EVALUATION_FUNC_MAP = dict(table)

    try:
        stress(cases, [lambda: None], [rebind_table])
    finally:
        mlflow.EVALUATION_FUNC_MAP = table
