"""Calls of velkor.modelshim, with the flag PYDANTIC_V2 set either way.

They forward to stand-in models (plain Python classes with the methods and
attributes of pydantic 2 and 1 models), not to pydantic: pydantic-core
panics or aborts the process when the interpreter's allocations fail inside
it (foreign_faults.py pydantic), which would hide our code's behaviour."""

import json
from functools import partial
from pathlib import Path
from types import SimpleNamespace

from scenarios import Init, case, generator_fault

MODELSHIM = "velkor.modelshim"


class Record:
    """What modelshim reaches on a model class and its instances."""

    model_fields = {"name": "str", "age": "int"}
    __fields__ = model_fields

    def __init__(self, name, age):
        self.name, self.age = name, age

    def model_dump(self, **options):
        dumped = {"name": self.name, "age": self.age}
        return {**dumped, "options": sorted(options)} if options else dumped

    def model_dump_json(self, **options):
        return json.dumps(self.model_dump(**options))

    @classmethod
    def model_validate(cls, data):
        if not isinstance(data, dict) or set(data) != {"name", "age"}:
            raise ValueError(f"not a record: {data!r}")
        return cls(**data)

    @classmethod
    def model_validate_json(cls, raw_data):
        return cls.model_validate(json.loads(raw_data))

    @classmethod
    def parse_file(cls, path):
        return cls.model_validate(json.loads(Path(path).read_text(encoding="utf-8")))

    dict, json, parse_obj, parse_raw = model_dump, model_dump_json, model_validate, \
        model_validate_json


def setup(workdir):
    from velkor import modelshim

    files = {}
    for name, data in [("record", {"name": "Ann", "age": 41}), ("invalid", {"name": "Bo"})]:
        files[name] = Path(workdir) / f"{name}.json"
        files[name].write_text(json.dumps(data), encoding="utf-8")
    return SimpleNamespace(shim=modelshim, record=Record("Ann", 41), files=files,
                           text=json.dumps({"name": "Ann", "age": 41}))


def _flagged(call, v2):
    """The call made with modelshim.PYDANTIC_V2 set to `v2` (rebinding a
    module global allocates nothing)."""

    def make(ctx):
        inner = call(ctx)

        def flagged():
            ctx.shim.PYDANTIC_V2 = v2
            try:
                return inner()
            finally:
                ctx.shim.PYDANTIC_V2 = True

        return flagged

    return make


# (function, what the call shows, the call)
CALLS = [
    ("_noop", "", lambda ctx: ctx.shim._noop),
    ("model_dump", "", lambda ctx: partial(ctx.shim.model_dump, ctx.record)),
    ("model_dump", "with an option",
     lambda ctx: partial(ctx.shim.model_dump, ctx.record, by_alias=True)),
    # More options than the native call puts on its stack.
    ("model_dump", "with nine options",
     lambda ctx: partial(ctx.shim.model_dump, ctx.record, **{f"option_{i}": i for i in range(9)})),
    ("model_dump_json", "with an option",
     lambda ctx: partial(ctx.shim.model_dump_json, ctx.record, indent=2)),
    ("model_validate", "",
     lambda ctx: partial(ctx.shim.model_validate, Record, {"name": "Ann", "age": 41})),
    ("model_validate", "refusing incomplete data",
     lambda ctx: partial(ctx.shim.model_validate, Record, {"name": "Bo"})),
    ("model_validate_json", "(str and bytes)",
     lambda ctx: lambda: (ctx.shim.model_validate_json(Record, ctx.text),
                          ctx.shim.model_validate_json(Record, ctx.text.encode()))),
    ("model_validate_file", "(str and Path)",
     lambda ctx: lambda: (ctx.shim.model_validate_file(Record, str(ctx.files["record"])),
                          ctx.shim.model_validate_file(Record, ctx.files["record"]))),
    ("model_validate_file", "refusing the file's data",
     lambda ctx: partial(ctx.shim.model_validate_file, Record, ctx.files["invalid"])),
    ("model_validate_file", "of a missing file",
     lambda ctx: partial(ctx.shim.model_validate_file, Record,
                         ctx.files["record"].with_name("missing.json"))),
    ("get_model_fields", "", lambda ctx: partial(ctx.shim.get_model_fields, Record)),
]

SCENARIOS = [
    case(" ".join(filter(None, [f"modelshim: {function}", what,
                                f"(pydantic {2 if v2 else 1} names)"])),
         [function], _flagged(call, v2), exempt=generator_fault() if function == "model_dump_json" else ())
    for function, what, call in CALLS for v2 in (True, False)
    if function != "_noop" or v2
]


def _works(module):
    from shim_models import PERSON_DUMP, PERSON_INPUT, Person

    assert module.model_dump(module.model_validate(Person, PERSON_INPUT)) == PERSON_DUMP
    assert list(module.get_model_fields(Person)) == list(PERSON_DUMP)


INIT = {
    MODELSHIM: Init(("types", "pathlib", "typing", "pydantic", "packaging.version", "json",
                     "shim_models"), _works, exempt=generator_fault((13,))),
}
