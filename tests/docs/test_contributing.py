"""CONTRIBUTING.md and the READMEs against the tree: the session table names
exactly the sessions noxfile.py defines, every `scripts/...` path and every
`nox -s NAME` they give exists, and CONTRIBUTING.md's code examples run.

The sessions come from `nox -l --json`, run with the nox of scripts/tools.sh's
environment (or one on PATH); without nox those tests skip.
"""

import hashlib
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from patience import patience

ROOT = Path(__file__).resolve().parents[2]
DOCS = {name: (ROOT / name).read_text(encoding="utf-8")
        for name in ("README.md", "CONTRIBUTING.md", "bench/README.md")}
CONTRIBUTING = DOCS["CONTRIBUTING.md"]


def nox_command():
    """The nox scripts/tools.sh installs for requirements/tools.lock, else one on PATH."""
    digest = hashlib.sha256((ROOT / "requirements" / "tools.lock").read_bytes()).hexdigest()[:16]
    tools = Path(os.environ.get("VELKOR_TOOLS_ROOT", "/var/tmp/velkor-tools")) / digest
    marker = Path("/etc/velkor-debian-root")
    if marker.is_file():  # a root has its own, named after it (scripts/tools.sh)
        tools = tools.with_name(f"{tools.name}-{marker.read_text().strip() or 'debian-sid'}")
    nox = tools / "bin" / "nox"
    return str(nox) if (tools / ".complete").is_file() and nox.exists() else shutil.which("nox")


@pytest.fixture(scope="module")
def sessions():
    nox = nox_command()
    if not nox:
        pytest.skip("nox is not installed (source scripts/tools.sh, or put nox on PATH)")
    # A keyword expression every session matches: without one the listing
    # holds only the sessions nox runs by default.
    proc = subprocess.run([nox, "-f", str(ROOT / "noxfile.py"), "-l", "--json",
                           "-k", "not velkor_no_such_session"],
                          cwd=ROOT, capture_output=True, text=True, timeout=patience(600))
    assert proc.returncode == 0, proc.stderr
    return {entry["session"] for entry in json.loads(proc.stdout)}


def expand(name):
    """Shell brace expansion: `tests-3.{11,13t}` -> tests-3.11, tests-3.13t."""
    group = re.search(r"\{([^{}]*)\}", name)
    if not group:
        return [name]
    return [full for choice in group.group(1).split(",")
            for full in expand(name[:group.start()] + choice + name[group.end():])]


def test_session_table_names_every_session(sessions):
    section = re.search(r"^## Sessions\n(.*?)(?=^## )", CONTRIBUTING, re.S | re.M)
    assert section, "CONTRIBUTING.md has no '## Sessions' section"
    rows = re.findall(r"^\| `([^`]+)` \|", section.group(1), re.M)
    assert {n for row in rows for n in expand(row)} == sessions


def test_named_sessions_exist(sessions):
    # `nox -s tests-3.X` stands for the session of any version.
    unknown = {(doc, name) for doc, text in DOCS.items()
               for name in re.findall(r"\bnox -s ([\w.-]+)", text)
               if not any(re.fullmatch(re.escape(name).replace("X", r"\d+t?"), s) for s in sessions)}
    assert not unknown


def test_named_scripts_exist():
    missing = {(doc, path) for doc, text in DOCS.items()
               for path in re.findall(r"\bscripts/[\w/-]+(?:\.\w+)*", text)
               if not (ROOT / path).exists()}
    assert not missing


# pycon blocks run as doctests, python blocks as scripts, each in a fresh
# interpreter with scripts/ importable (the examples show its modules).
RUN_EXAMPLE = """
import doctest, os
kind, code = os.environ["VELKOR_EXAMPLE_KIND"], os.environ["VELKOR_EXAMPLE"]
if kind == "python":
    exec(compile(code, "CONTRIBUTING.md", "exec"), {"__name__": "__main__"})
else:
    test = doctest.DocTestParser().get_doctest(code, {}, "CONTRIBUTING.md", "CONTRIBUTING.md", None)
    sys.exit(1 if doctest.DocTestRunner().run(test).failed else 0)
"""
EXAMPLES = re.findall(r"^```(pycon|python)\n(.*?)^```$", CONTRIBUTING, re.S | re.M)


@pytest.mark.parametrize("kind, code", EXAMPLES, ids=[f"{kind}-{i}" for i, (kind, _) in enumerate(EXAMPLES)])
def test_contributing_examples(kind, code, run_python):
    env = {"VELKOR_EXAMPLE_KIND": kind, "VELKOR_EXAMPLE": code, "PYTHONPATH": str(ROOT / "scripts")}
    proc = run_python(RUN_EXAMPLE, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
