"""The README's usage examples, run against the installed package.

Every `pycon` block of a subsection of "## Usage" is one part of that
subsection's doctest, so later blocks see what earlier ones defined.
"""

import importlib.util
import re
from pathlib import Path

import pytest

from compiled_modules import COMPILED_MODULES

README = Path(__file__).resolve().parents[2] / "README.md"
FENCE = re.compile(r"^```pycon\n(.*?)^```$", re.S | re.M)


def usage_sections() -> dict[str, str]:
    """Subsection title -> the examples of its pycon blocks."""
    text = README.read_text(encoding="utf-8")
    usage = re.search(r"^## Usage\n(.*?)(?=^## )", text, re.S | re.M)
    assert usage, "README.md has no '## Usage' section"
    sections = {}
    for part in re.finditer(r"^### ([^\n]+)\n(.*?)(?=^### |\Z)", usage.group(1), re.S | re.M):
        blocks = FENCE.findall(part.group(2))
        if blocks:
            sections[part.group(1)] = "\n".join(blocks)
    return sections


SECTIONS = usage_sections()


def test_every_module_has_an_example():
    modules = re.findall(r"`(velkor\.[\w.]+)`", " ".join(SECTIONS))
    assert sorted(modules) == sorted(COMPILED_MODULES)


# Each subsection runs in a fresh interpreter: what its examples import and
# set (MLflow and its tracking URI, say) stays out of the other tests.
RUN_EXAMPLES = """
import doctest, os, sys
examples, title = os.environ["VELKOR_EXAMPLES"], os.environ["VELKOR_EXAMPLES_TITLE"]
test = doctest.DocTestParser().get_doctest(examples, {}, title, "README.md", None)
runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
sys.exit(1 if runner.run(test).failed else 0)
"""
QUIET = {"MLFLOW_DISABLE_TELEMETRY": "true", "DO_NOT_TRACK": "true", "GIT_PYTHON_REFRESH": "quiet"}


@pytest.mark.parametrize("title", SECTIONS)
def test_usage_examples(title, run_python):
    if "sqlite:///" in SECTIONS[title] and not importlib.util.find_spec("cryptography"):
        # Free-threaded Python: cryptography has no build there (see
        # requirements/free-threaded-without.txt); tests/mlflow uses the file store.
        pytest.skip("MLflow's SQLite store imports cryptography, which is not installed")
    env = {"VELKOR_EXAMPLES": SECTIONS[title], "VELKOR_EXAMPLES_TITLE": title, **QUIET}
    proc = run_python(RUN_EXAMPLES, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
