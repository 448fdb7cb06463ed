"""scripts/pythons.py and scripts/envs.py: which interpreter a spec finds,
which lock a version reads, and the free-threaded rewriting of requirement
files; scripts/build_python.sh: a failing step stops a build."""

import hashlib
import re
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parents[2] / "scripts"
sys.path.insert(0, str(SCRIPTS))
import envs  # noqa: E402
import pythons  # noqa: E402


def fake_python(path, runs=True):
    """An executable that, like an interpreter asked for its base executable,
    prints its own path (or fails)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text('#!/bin/sh\necho "$0"\n' if runs else "#!/bin/sh\nexit 1\n")
    path.chmod(0o755)
    return path


@pytest.fixture
def places(tmp_path, monkeypatch):
    """An empty cache, PATH and pyenv, all under tmp_path, on x86_64."""
    monkeypatch.setattr(pythons, "CACHE", tmp_path / "cache")
    monkeypatch.setattr(pythons.platform, "machine", lambda: "x86_64")
    monkeypatch.setenv("PATH", f"{tmp_path / 'path'}:/usr/bin:/bin")
    monkeypatch.setenv("PYENV_ROOT", str(tmp_path / "pyenv"))
    return tmp_path


@pytest.fixture
def cache(places):
    """A build cache with several finished builds, one unfinished."""
    root = places / "cache"
    for variant, binary in [("3.13.4", "python3.13"), ("3.13.10", "python3.13"),
                            ("3.13.10t", "python3.13t"), ("3.13.10t", "python3.13"),
                            ("3.13.9t", "python3.13t"), ("3.13.10t-tsan", "python3.13t"),
                            ("3.12.3", "python3.12")]:
        fake_python(root / variant / "bin" / binary)
        (root / variant / ".complete").touch()
    fake_python(root / "3.13.11" / "bin" / "python3.13")  # no .complete: half built
    return root


@pytest.mark.parametrize("spec, found", [
    ("3.13", "3.13.10/bin/python3.13"),  # 10 > 9 > 4, and never a t build
    ("3.13t", "3.13.10t/bin/python3.13t"),  # never the -tsan build
    ("3.13t-tsan", "3.13.10t-tsan/bin/python3.13t"),
    ("3.12", "3.12.3/bin/python3.12"),
])
def test_the_cache_comes_first(cache, places, spec, found):
    fake_python(places / "path" / f"python{spec.removesuffix('-tsan')}")
    assert pythons.find(spec) == str(cache / found)


@pytest.mark.parametrize("spec, on_path, in_pyenv, found", [
    ("3.13", True, True, "path"),
    ("3.13", False, True, "pyenv"),
    ("3.13t", False, False, None),  # pyenv has no free-threaded builds
    ("3.13t", True, False, "path"),
    ("3.13t-tsan", True, False, None),  # only the cache has those
])
def test_then_path_then_pyenv(places, spec, on_path, in_pyenv, found):
    binary = f"python{spec.removesuffix('-tsan')}"
    where = {"path": places / "path" / binary,
             "pyenv": places / "pyenv" / "versions" / "3.13.2" / "bin" / binary}
    if on_path:
        fake_python(where["path"])
    if in_pyenv:
        fake_python(where["pyenv"])
        fake_python(places / "pyenv" / "versions" / "3.13.1" / "bin" / binary)
    assert pythons.find(spec) == (str(where[found]) if found else None)


def test_an_interpreter_on_path_that_does_not_run_is_passed_over(places):
    fake_python(places / "path" / "python3.13", runs=False)
    pyenv = fake_python(places / "pyenv" / "versions" / "3.13.0" / "bin" / "python3.13")
    assert pythons.find("3.13") == str(pyenv)


@pytest.mark.parametrize("spec", ["3.14", "3.15", "3.14t"])
def test_versions_of_the_debian_root_are_found_only_inside_it(places, monkeypatch, spec):
    """Debian unstable's builds need its C library: outside the root none
    runs, and its sessions run themselves inside (noxfile.py)."""
    fake_python(places / "path" / f"python{spec}")
    monkeypatch.setattr(pythons, "inside_debian_root", lambda: False)
    assert pythons.runs_in_debian_root(spec)
    assert pythons.find(spec) is None
    assert "scripts/debian_root.sh run" in pythons.where_looked(spec)
    monkeypatch.setattr(pythons, "inside_debian_root", lambda: True)
    assert not pythons.runs_in_debian_root(spec)
    assert pythons.find(spec) == str(places / "path" / f"python{spec}")
    assert not pythons.runs_in_debian_root("3.13")


@pytest.mark.parametrize("spec, root", [
    ("3.13", None), ("3.13t-tsan", None), ("3.14", "debian-sid"), ("3.15", "debian-sid"),
    ("3.11-aarch64", "debian-bookworm-arm64"), ("3.13-aarch64", "debian-bookworm-arm64"),
    ("3.13t-aarch64", "debian-bookworm-arm64"), ("3.14-aarch64", "debian-sid-arm64"),
    ("3.15-aarch64", "debian-sid-arm64"),
])
def test_the_root_of_each_spec(places, monkeypatch, spec, root):
    """aarch64 interpreters run under emulation in a root of their own."""
    assert pythons.root_of(spec) == root
    monkeypatch.setattr(pythons, "inside_debian_root", lambda: False)
    assert pythons.runs_in_debian_root(spec) == (root is not None)
    if root:
        assert pythons.find(spec) is None
        assert f"scripts/debian_root.sh {'' if root == 'debian-sid' else f'--root {root} '}run" \
            in pythons.where_looked(spec)


@pytest.mark.parametrize("spec, found", [
    ("3.13-aarch64", "3.13.10-aarch64/bin/python3.13"),
    ("3.13t-aarch64", "3.13.10t-aarch64/bin/python3.13t"),
])
def test_inside_an_aarch64_root_its_own_builds_are_found(cache, monkeypatch, spec, found):
    """The host's builds in the same cache do not run there."""
    for variant, binary in [("3.13.10-aarch64", "python3.13"), ("3.13.10t-aarch64", "python3.13t")]:
        fake_python(cache / variant / "bin" / binary)
        (cache / variant / ".complete").touch()
    monkeypatch.setattr(pythons, "inside_debian_root", lambda: True)
    monkeypatch.setattr(pythons.platform, "machine", lambda: "aarch64")
    assert pythons.find(spec) == str(cache / found)
    monkeypatch.setattr(pythons.platform, "machine", lambda: "x86_64")
    assert pythons.find(spec.removesuffix("-aarch64")) == str(cache / found.replace("-aarch64", ""))


def test_a_virtual_environment_gives_its_base_interpreter():
    """A venv's python on PATH stands for the interpreter it was made from."""
    assert pythons.find(sys.executable) == sys._base_executable


def test_a_spec_that_names_no_version_is_refused():
    with pytest.raises(ValueError):
        pythons.find("python")


@pytest.mark.parametrize("version, lock", [
    ("3.11", "main.lock"), ("3.12", "main.py312.lock"), ("3.13", "main.py313.lock"),
    ("3.13t", "main.py313t.lock"), ("3.14", "main.py314.lock"), ("3.15", "main.py315.lock"),
    ("3.11-aarch64", "main.aarch64.lock"), ("3.13-aarch64", "main.py313.aarch64.lock"),
    ("3.13t-aarch64", "main.py313t.aarch64.lock"), ("3.14-aarch64", "main.py314.aarch64.lock"),
    ("3.15-aarch64", "main.py315.aarch64.lock"),
])
def test_lock_of_each_version(version, lock):
    assert envs.lock_path("main", version) == envs.REQUIREMENTS / lock
    assert envs.has_lock("main", version)


def test_a_first_lock_prefers_the_pins_of_the_version_before(tmp_path, monkeypatch):
    monkeypatch.setattr(envs, "REQUIREMENTS", tmp_path)
    (tmp_path / "main.py313.lock").write_text("numpy==2.5.5\n")
    (tmp_path / "main.py313t.lock").write_text("numpy==2.4.6\n")
    (tmp_path / "main.py315.lock").write_text("numpy==2.6.0\n")
    assert envs.preferred_pins("main", "3.14") == "numpy==2.5.5\n"  # not 3.13t's
    assert envs.preferred_pins("main", "3.15") == "numpy==2.6.0\n"  # its own
    assert envs.preferred_pins("main", "3.14t") == "numpy==2.4.6\n"
    assert envs.preferred_pins("other", "3.14") == ""
    # aarch64's first lock starts from the same version's, and a later one
    # takes from it what it does not pin yet.
    assert envs.preferred_pins("main", "3.13t-aarch64") == "numpy==2.4.6\n"
    (tmp_path / "main.py313t.lock").write_text("--only-binary :all:\nhttpx==0.29.0\nnumpy==2.4.6\n")
    (tmp_path / "main.py313t.aarch64.lock").write_text("--only-binary :all:\nnumpy==2.4.5\n")
    assert envs.preferred_pins("main", "3.13t-aarch64") == ("--only-binary :all:\nnumpy==2.4.5\n"
                                                           "httpx==0.29.0\n")


def test_a_release_wheel_replaces_only_its_own_interpreters_wheel(tmp_path):
    # 3.13's and 3.13t's wheels share the Python tag: each keeps the other,
    # and so do the x86_64 and the aarch64 wheel of one interpreter.
    names = ["velkor-0.1.0-cp313-cp313-manylinux2014_x86_64.manylinux_2_17_x86_64.whl",
             "velkor-0.1.0-cp313-cp313t-manylinux2014_x86_64.manylinux_2_17_x86_64.whl",
             "velkor-0.1.0-cp314-cp314-manylinux2014_x86_64.manylinux_2_17_x86_64.whl",
             "velkor-0.1.0-cp313-cp313-manylinux2014_aarch64.manylinux_2_17_aarch64.whl"]
    for name in names:
        (tmp_path / name).write_bytes(b"")
    for built, kept in [("velkor-0.1.0-cp313-cp313t-linux_x86_64.whl", names[1]),
                        ("velkor-0.1.0-cp313-cp313-linux_x86_64.whl", names[0]),
                        ("velkor-0.1.0-cp313-cp313-linux_aarch64.whl", names[3])]:
        assert [p.name for p in envs.same_build_wheels(tmp_path, built)] == [kept]


@pytest.mark.parametrize("line, rewritten", [
    ("numpy", "numpy"),
    ("# free-threaded builds are rare", "# free-threaded builds are rare"),
    ("tensorflow-cpu  # free-threaded: none; no wheel", None),
    ("psycopg[binary]  # free-threaded: psycopg; no binary wheel", "psycopg"),
    ("pydantic>=2  #free-threaded:  pydantic==2.12.* ; core wheels end at 2.41", "pydantic==2.12.*"),
    ('torch==2.13.0; python_version == "3.11"', 'torch==2.13.0; python_version == "3.11"'),
])
def test_free_threaded_requirements(line, rewritten):
    text = envs.free_threaded_requirements(f"first\n{line}\nlast\n")
    assert text.splitlines() == ["first", *([rewritten] if rewritten else []), "last"]


@pytest.mark.parametrize("line", [
    "psycopg[binary]  # free-threaded: psycopg",  # no reason
    "atheris  # free-threaded: ; no wheel",  # no requirement
])
def test_a_malformed_tag_fails(line):
    with pytest.raises(SystemExit, match="free-threaded tag"):
        envs.free_threaded_requirements(line + "\n")


@pytest.mark.parametrize("pins, allowed_on", [
    ("torch==2.13.0+cpu", {"3.11"}),  # the CPU build on this machine's disk
    ("torch==2.9.1", {"3.11", "3.11-aarch64", "3.13t-aarch64"}),  # PyPI's aarch64 CPU build
    ("torch==2.10.0", {"3.11"}),
    ("torch", {"3.11"}),
    ("nvidia-nccl-cu13==2.32.7", {"3.11", "3.12", "3.11-aarch64", "3.13t-aarch64"}),  # xgboost's
    ("torch==2.9.1\nnvidia-cuda-runtime-cu12==12.8.90", set()),  # a CUDA build
])
def test_a_lock_may_pin_only_a_cpu_build_of_torch(tmp_path, pins, allowed_on):
    lock = tmp_path / "x.lock"
    lock.write_text(f"numpy==2.0\n{pins}\ntorch-geometric==2.0\n")
    for version in ("3.11", "3.12", "3.11-aarch64", "3.13t-aarch64"):
        if version in allowed_on:
            envs.check_torch(lock, version)
        else:
            with pytest.raises(SystemExit, match="GPU"):
                envs.check_torch(lock, version)


def test_torch_is_locked_to_a_cpu_build_wherever_it_may_be():
    assert envs.torch_constraint("3.11") is None  # main.in pins the file on disk
    assert envs.torch_constraint("3.13").name == "no-torch.txt"
    assert envs.torch_constraint("3.13t-aarch64").name == "torch-aarch64.txt"
    for version in ("3.11-aarch64", "3.13-aarch64", "3.13t-aarch64", "3.14-aarch64"):
        assert "torch==2.9.1" in envs.lock_path("main", version).read_text().splitlines()
    for version in ("3.12", "3.13", "3.13t", "3.14", "3.15", "3.15-aarch64"):
        envs.check_torch(envs.lock_path("main", version), version)


PAIRS = {"mlflow": "cryptography", "mlflow-skinny": "cryptography"}


def test_left_out_requirements_are_read_with_canonical_names(tmp_path):
    listing = tmp_path / "list.txt"
    listing.write_text("# comment\n\nMLflow_Skinny  Cryptography  # why\nmlflow cryptography\n")
    assert envs.left_out(listing) == PAIRS


@pytest.mark.parametrize("line, allowed", [
    ("All installed packages are compatible", True),
    ("Found 1 incompatibility", True),
    ("The package `mlflow` requires `cryptography<52,>=43.0.0`, but it's not installed", True),
    ("The package `MLflow_Skinny` requires `Cryptography`, but it's not installed", True),
    ("The package `mlflow` requires `numpy<3`, but it's not installed", False),
    ("The package `moto` requires `cryptography>=35`, but it's not installed", False),
    ("The package `mlflow` requires `cryptography<51`, but `51.0.1` is installed", False),
])
def test_uv_pip_check_allows_only_the_listed_omissions(line, allowed):
    assert envs.disallowed_complaints(line, PAIRS) == ([] if allowed else [line])


# Stand-ins for the build's programs: each notes its step in $STEPS and fails
# when it is $FAIL. The tarball's stand-in unpacks the configure one.
STEP = '#!/bin/sh\nstep="{}"\necho "$step" >>"$STEPS"\n[ "$step" != "$FAIL" ]\n'
STAND_INS = {
    "tar": '#!/bin/sh\ncp "$(dirname "$0")/configure" .\n',
    "configure": STEP.format("configure"),
    "make": STEP.format('$([ "$1" = install ] && echo "make install" || echo make)'),
}


@pytest.mark.parametrize("failing, steps", [
    ("configure", ["configure"]),  # make never runs
    ("make", ["configure", "make"]),  # nor does make install after a failed make
])
def test_a_failing_build_step_stops_the_build(tmp_path, failing, steps):
    """scripts/build_python.sh, copied beside a system-deps.sh that installs
    nothing, with the release tarball's checksum that of a stand-in."""
    scripts, cache, bin_ = tmp_path / "scripts", tmp_path / "cache", tmp_path / "bin"
    for folder in (scripts, cache, bin_):
        folder.mkdir()
    source = b"a stand-in source"
    (cache / "python3.13_3.13.5.orig.tar.xz").write_bytes(source)
    text = (SCRIPTS / "build_python.sh").read_text()
    real = re.search(r"(?m)^sha256=(\w+)$", text).group(1)
    files = {scripts / "build_python.sh": text.replace(real, hashlib.sha256(source).hexdigest()),
             scripts / "system-deps.sh": "#!/bin/sh\n",
             **{bin_ / name: body for name, body in STAND_INS.items()}}
    for path, body in files.items():
        path.write_text(body)
        path.chmod(0o755)
    log = tmp_path / "steps"
    env = {"PATH": f"{bin_}:/usr/bin:/bin", "VELKOR_PYTHONS_ROOT": str(cache), "STEPS": str(log),
           "FAIL": failing}
    done = subprocess.run(["bash", str(scripts / "build_python.sh"), "3.13.5"], env=env,
                          capture_output=True, text=True)
    assert done.returncode != 0
    assert "error: building CPython 3.13.5 failed" in done.stderr
    assert log.read_text().splitlines() == steps
    assert not (cache / "3.13.5" / ".complete").exists()
