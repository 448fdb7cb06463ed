#!/usr/bin/env python3
"""libFuzzer entry point (atheris) for the sqlforge scanners and quoting.

Run by scripts/fuzz.sh, which builds the instrumented module and preloads a
libFuzzer runtime; not a pytest file. Environment:

  VELKOR_FUZZ_TARGET  pg_query, identifiers or tsql_order_by (see sql_properties.py)
  VELKOR_FUZZ_MODULE  path of the instrumented sqlforge extension module

Every other argument goes to libFuzzer (corpus directories, -max_total_time,
-merge=1, ...).
"""

import importlib.util
import os
import sys


def load_instrumented(path):
    """Imports `path` as velkor.inference_services.sqlforge, in place of the
    installed module (the rest of the package stays the installed one)."""
    import velkor.inference_services as package

    name = "velkor.inference_services.sqlforge"
    if name in sys.modules:
        raise RuntimeError(f"{name} was imported before the instrumented build")
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    package.sqlforge = module
    return module


def main():
    target = os.environ["VELKOR_FUZZ_TARGET"]
    path = os.path.abspath(os.environ["VELKOR_FUZZ_MODULE"])
    module = load_instrumented(path)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import sql_properties

    assert sql_properties.sqlforge is module, "the properties would test another build"
    assert target in sql_properties.TARGETS, f"unknown target {target!r}"
    check = sql_properties.CHECKS[target]
    decode = sql_properties.decode

    def test_one_input(data):
        check(decode(data))

    import atheris

    print(f"== fuzzing {target} against {module.__file__}", file=sys.stderr, flush=True)
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
