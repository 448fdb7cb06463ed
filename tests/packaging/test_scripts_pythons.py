"""scripts/pythons.sh: which interpreter a name finds, which lock a version
reads, and the free-threaded rewriting of requirement files."""

import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

PYTHONS_SH = Path(__file__).resolve().parents[2] / "scripts" / "pythons.sh"


def shell(script, **env):
    """Runs `script` in bash after sourcing scripts/pythons.sh."""
    return subprocess.run(
        ["bash", "-c", f'source "{PYTHONS_SH}"\n{script}'],
        env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", **env},
        capture_output=True, text=True, timeout=60,
    )


def fake_python(path, runs=True):
    """An executable that, like an interpreter, runs `-c ''` (or fails to)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\nexit 0\n" if runs else "#!/bin/sh\nexit 1\n")
    path.chmod(0o755)
    return path


@pytest.fixture
def cache(tmp_path):
    """A build cache with several finished builds, one unfinished and one
    whose interpreter does not run."""
    root = tmp_path / "cache"
    for variant, binary in [("3.13.4", "python3.13"), ("3.13.10", "python3.13"),
                            ("3.13.10t", "python3.13t"), ("3.13.10t", "python3.13"),
                            ("3.13.9t", "python3.13t"), ("3.13.10t-tsan", "python3.13t"),
                            ("3.12.3", "python3.12")]:
        fake_python(root / variant / "bin" / binary)
        (root / variant / ".complete").touch()
    fake_python(root / "3.13.11" / "bin" / "python3.13")  # no .complete: half built
    return root


@pytest.mark.parametrize("name, found", [
    ("python3.13", "3.13.10/bin/python3.13"),  # 10 > 9 > 4, and never a t build
    ("python3.13t", "3.13.10t/bin/python3.13t"),  # never the -tsan build
    ("python3.13t-tsan", "3.13.10t-tsan/bin/python3.13t"),
    ("python3.12", "3.12.3/bin/python3.12"),
])
def test_the_cache_comes_first(cache, tmp_path, name, found):
    path_dir = tmp_path / "path"
    fake_python(path_dir / name.removesuffix("-tsan"))
    proc = shell(f"velkor_python {name}", VELKOR_PYTHONS_ROOT=str(cache),
                 PATH=f"{path_dir}:/usr/bin:/bin")
    assert proc.stdout.strip() == str(cache / found), proc.stderr


@pytest.mark.parametrize("name, on_path, in_pyenv, found", [
    ("python3.13", True, True, "path"),
    ("python3.13", False, True, "pyenv"),
    ("python3.13t", False, False, None),  # pyenv has no free-threaded builds
    ("python3.13t", True, False, "path"),
    ("python3.13t-tsan", True, False, None),  # only the cache has those
])
def test_then_path_then_pyenv(tmp_path, name, on_path, in_pyenv, found):
    places = {"path": tmp_path / "path" / name, "pyenv": tmp_path / "pyenv" / "versions" / "3.13.2" / "bin" / name}
    if on_path:
        fake_python(places["path"])
    if in_pyenv:
        fake_python(places["pyenv"])
        fake_python(tmp_path / "pyenv" / "versions" / "3.13.1" / "bin" / name)
    proc = shell(f"velkor_python {name}", VELKOR_PYTHONS_ROOT=str(tmp_path / "none"),
                 PYENV_ROOT=str(tmp_path / "pyenv"), PATH=f"{tmp_path / 'path'}:/usr/bin:/bin")
    if found is None:
        assert proc.returncode != 0 and proc.stdout == ""
    else:
        assert proc.stdout.strip() == str(places[found]), proc.stderr


def test_an_interpreter_on_path_that_does_not_run_is_passed_over(tmp_path):
    fake_python(tmp_path / "path" / "python3.13", runs=False)
    pyenv = fake_python(tmp_path / "pyenv" / "versions" / "3.13.0" / "bin" / "python3.13")
    proc = shell("velkor_python python3.13", VELKOR_PYTHONS_ROOT=str(tmp_path / "none"),
                 PYENV_ROOT=str(tmp_path / "pyenv"), PATH=f"{tmp_path / 'path'}:/usr/bin:/bin")
    assert proc.stdout.strip() == str(pyenv)


def test_version_of_the_running_interpreter():
    expected = "%d.%d" % sys.version_info[:2] + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "")
    proc = shell(f'velkor_python_version "{sys.executable}"')
    assert proc.stdout.strip() == expected, proc.stderr


@pytest.mark.parametrize("version, lock", [
    ("3.11", "main.lock"), ("3.12", "main.py312.lock"), ("3.13", "main.py313.lock"),
    ("3.13t", "main.py313t.lock"),
])
def test_lock_of_each_version(version, lock):
    proc = shell(f"velkor_lock main {version}")
    assert proc.stdout.strip() == str(PYTHONS_SH.parents[1] / "requirements" / lock)


@pytest.mark.parametrize("line, rewritten", [
    ("numpy", "numpy"),
    ("# free-threaded builds are rare", "# free-threaded builds are rare"),
    ("tensorflow-cpu  # free-threaded: none; no wheel", None),
    ("psycopg[binary]  # free-threaded: psycopg; no binary wheel", "psycopg"),
    ("pydantic>=2  #free-threaded:  pydantic==2.12.* ; core wheels end at 2.41", "pydantic==2.12.*"),
    ('torch==2.13.0; python_version == "3.11"', 'torch==2.13.0; python_version == "3.11"'),
])
def test_free_threaded_requirements(tmp_path, line, rewritten):
    path = tmp_path / "requirements.in"
    path.write_text(f"first\n{line}\nlast\n")
    proc = shell(f'velkor_free_threaded_requirements "{path}"')
    assert proc.returncode == 0, proc.stderr
    assert path.read_text().splitlines() == ["first", *([rewritten] if rewritten else []), "last"]


@pytest.mark.parametrize("line", [
    "psycopg[binary]  # free-threaded: psycopg",  # no reason
    "atheris  # free-threaded: ; no wheel",  # no requirement
])
def test_a_malformed_tag_fails(tmp_path, line):
    path = tmp_path / "requirements.in"
    path.write_text(line + "\n")
    proc = shell(f'velkor_free_threaded_requirements "{path}"')
    assert proc.returncode != 0 and "free-threaded tag" in proc.stderr
