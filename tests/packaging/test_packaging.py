"""What is shipped: the release wheel (`pip wheel .` with the default
settings) and the sdist (`python -m build --sdist`), and that this suite
tests an installed wheel, not the source tree.

The release wheel is built with scikit-build-core's default build folder
(build/<wheel tag>/ in the source tree), which stays between runs, so only
the first run compiles. scripts/env.sh installs the tested wheel the way a
user's would be made: from the sdist alone.
"""

import importlib
import json
import os
import subprocess
import sys
import sysconfig
import tarfile
import zipfile
from importlib import metadata
from pathlib import Path, PurePosixPath

import pytest

from compiled_modules import COMPILED_MODULES

REPO_ROOT = Path(__file__).resolve().parents[2]

TEST_MODULES = ["velkor._frametest", "velkor._frametest_other_rule", "velkor._frametest_old_version"]
EXTENSION_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")  # .cpython-311-x86_64-linux-gnu.so


def module_file(name):
    return "/".join(name.split(".")) + EXTENSION_SUFFIX


def source_files(folder, suffixes=None):
    """Files under a folder of the source tree (relative POSIX paths), without
    what running or building leaves there."""
    found = set()
    for path in (REPO_ROOT / folder).rglob("*"):
        rel = path.relative_to(REPO_ROOT)
        if (path.is_dir() or "__pycache__" in rel.parts or path.suffix in (".pyc", ".so")
                or (suffixes and path.suffix not in suffixes)):
            continue
        found.add(rel.as_posix())
    return found


def package_files():
    """What the wheel must hold besides the compiled modules: the host layer,
    the typing marker and every stub under velkor/."""
    return source_files("velkor", {".py", ".pyi", ".typed"})


def build_env():
    """This environment without the build settings and the sanitizer
    variables that the test scripts set: a release build with defaults."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("VELKOR_", "ASAN_", "UBSAN_"))
           and k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    return env


def run(args, cwd):
    proc = subprocess.run(args, cwd=cwd, env=build_env(), capture_output=True, text=True,
                          timeout=1800)
    assert proc.returncode == 0, f"{args} failed:\n{proc.stdout}\n{proc.stderr}"


@pytest.fixture(scope="module")
def release_wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("wheel")
    run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps",
         "--wheel-dir", str(out), "."], cwd=REPO_ROOT)
    (wheel,) = out.glob("velkor-*.whl")
    return wheel


@pytest.fixture(scope="module")
def sdist(tmp_path_factory):
    out = tmp_path_factory.mktemp("sdist")
    run([sys.executable, "-m", "build", "--sdist", "--no-isolation", "--outdir", str(out), "."],
        cwd=REPO_ROOT)
    (archive,) = out.glob("velkor-*.tar.gz")
    return archive


def test_the_release_wheel_holds_the_package_and_nothing_else(release_wheel):
    with zipfile.ZipFile(release_wheel) as wheel:
        names = set(wheel.namelist())
    dist_info = {n for n in names if n.split("/")[0].endswith(".dist-info")}
    assert {n.split("/", 1)[1] for n in dist_info} >= {"METADATA", "WHEEL", "RECORD"}
    expected = package_files() | {module_file(m) for m in COMPILED_MODULES}
    assert "velkor/py.typed" in expected and "velkor/__init__.py" in expected
    # Nothing missing, and nothing more: no test module, no build leftovers.
    assert sorted(names - dist_info) == sorted(expected)
    assert not any("_frametest" in n for n in names)


def test_the_sdist_holds_the_sources_and_no_build_output(sdist):
    with tarfile.open(sdist) as archive:
        members = archive.getmembers()
    assert {PurePosixPath(m.name).parts[0] for m in members} == {"velkor-0.1.0"}
    names = {PurePosixPath(m.name).relative_to("velkor-0.1.0").as_posix()
             for m in members if m.isfile()}
    needed = (source_files("src") | package_files() | source_files("tests/frame/native")
              | {"pyproject.toml", "CMakeLists.txt", "README.md", "PKG-INFO"})
    assert sorted(needed - names) == []
    strays = [n for n in names
              if n.startswith(("build/", "dist/", ".git/")) or "__pycache__" in n
              or n.endswith((".so", ".pyc", ".o", ".a")) or ".egg-info" in n
              or "CMakeCache.txt" in n]
    assert strays == []


def test_the_suite_imports_the_installed_package():
    site_packages = {Path(sysconfig.get_paths()[k]).resolve() for k in ("purelib", "platlib")}
    for name in ["velkor", "velkor.settings", *COMPILED_MODULES, "velkor._frametest"]:
        path = Path(importlib.import_module(name).__file__).resolve()
        assert any(path.is_relative_to(s) for s in site_packages), (name, path)
        assert not path.is_relative_to(REPO_ROOT / "velkor"), (name, path)
    assert str(REPO_ROOT) not in [str(Path(p).resolve()) for p in sys.path if p]


def test_the_installed_package_is_the_wheel_built_from_the_sdist(release_wheel):
    """scripts/env.sh installs a wheel built from the sdist; its files are the
    release wheel's plus the test modules that the test build adds."""
    dist = metadata.distribution("velkor")
    direct_url = json.loads(dist.read_text("direct_url.json"))
    wheel_path = Path(direct_url["url"].removeprefix("file://"))
    assert wheel_path.suffix == ".whl"
    assert wheel_path.is_relative_to(REPO_ROOT / "build" / "from-sdist"), wheel_path
    installed = {f.as_posix() for f in dist.files if not f.parts[0].endswith(".dist-info")}
    installed = {f for f in installed if "__pycache__" not in f}
    with zipfile.ZipFile(release_wheel) as wheel:
        release = {n for n in wheel.namelist() if not n.split("/")[0].endswith(".dist-info")}
    assert sorted(installed - {module_file(m) for m in TEST_MODULES}) == sorted(release)
    assert installed >= {module_file(m) for m in TEST_MODULES}
