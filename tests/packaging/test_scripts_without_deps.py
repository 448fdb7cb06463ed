"""scripts/without_deps.py: which requirement lines are installed without a
dependency, and which `pip check` complaints a free-threaded environment may
have."""

import importlib.util
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "without_deps.py"
spec = importlib.util.spec_from_file_location("without_deps", SCRIPT)
without_deps = importlib.util.module_from_spec(spec)
spec.loader.exec_module(without_deps)

PAIRS = {"mlflow": "cryptography", "mlflow-skinny": "cryptography"}


def test_list_is_read_with_canonical_names(tmp_path):
    listing = tmp_path / "list.txt"
    listing.write_text("# comment\n\nMLflow_Skinny  Cryptography  # why\nmlflow cryptography\n")
    assert without_deps.read_list(listing) == PAIRS


def test_split_puts_the_listed_packages_apart(tmp_path):
    source = tmp_path / "requirements.in"
    source.write_text("# MLflow\nmlflow\nMLflow.Skinny==3.1  # pinned\nmlflow-extra\n"
                      "-c main.lock\nnumpy; python_version > '3'\n")
    without_deps.split(PAIRS, source, tmp_path / "listed", tmp_path / "rest")
    assert (tmp_path / "listed").read_text() == "mlflow\nMLflow.Skinny==3.1  # pinned\n"
    assert (tmp_path / "rest").read_text() == (
        "# MLflow\nmlflow-extra\n-c main.lock\nnumpy; python_version > '3'\n")


@pytest.mark.parametrize("line, allowed", [
    ("No broken requirements found.", True),
    ("mlflow 3.18.0 requires cryptography, which is not installed.", True),
    ("MLflow_Skinny 3.18.0 requires Cryptography, which is not installed.", True),
    ("mlflow 3.18.0 requires numpy, which is not installed.", False),
    ("moto 5.2.7 requires cryptography, which is not installed.", False),
    ("mlflow 3.18.0 has requirement cryptography<51, but you have cryptography 51.0.1.", False),
])
def test_pip_check_allows_only_the_listed_omissions(line, allowed):
    assert without_deps.unexpected([line], PAIRS) == ([] if allowed else [line])
