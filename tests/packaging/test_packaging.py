"""What is shipped: the release wheel and the sdist (`python -m build
--sdist`), and that this suite tests an installed wheel, not the source tree.

The release wheel is made as `nox -s wheels-3.X` makes it, for the running
interpreter: built from the sdist alone with the default settings, then
repaired by auditwheel (scripts/repair_wheel.sh). Its unpacked sdist and
CMake build folder stay in the builds folder of scripts/envs.py (outside the
clone) between runs, so only the first run compiles. The sessions install the
tested wheel the way a user's would be made: from the sdist alone.
"""

import importlib
import fcntl
import json
import os
import platform
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import zipfile
from importlib import metadata
from pathlib import Path, PurePosixPath

import pytest

from compiled_modules import COMPILED_MODULES
from patience import patience

REPO_ROOT = Path(__file__).resolve().parents[2]
# Where the sessions build (scripts/envs.py).
BUILDS = Path(os.environ.get("VELKOR_BUILDS", "/var/tmp/velkor-builds"))

TEST_MODULES = ["velkor._frametest", "velkor._frametest_other_rule", "velkor._frametest_old_version"]
EXTENSION_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")  # .cpython-311-x86_64-linux-gnu.so
MACHINE = platform.machine()  # x86_64, or aarch64 under emulation
# The wheel's Python and ABI tags: cp313-cp313, and cp313-cp313t for a
# free-threaded build.
PYTHON_TAG = f"cp{sys.version_info[0]}{sys.version_info[1]}"
WHEEL_TAGS = f"{PYTHON_TAG}-{PYTHON_TAG}{'t' if sysconfig.get_config_var('Py_GIL_DISABLED') else ''}"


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


def wheel_files(wheel_path):
    """The files in a wheel; auditwheel's repaired wheel lists folders too."""
    with zipfile.ZipFile(wheel_path) as wheel:
        return {n for n in wheel.namelist() if not n.endswith("/")}


def build_env():
    """This environment without the build settings and the sanitizer
    variables that the test scripts set: a release build with defaults."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("VELKOR_", "ASAN_", "UBSAN_"))
           and k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    return env


def run(args, cwd):
    """Runs a tool of this environment (pip, auditwheel, ...); its bin/ comes
    first on PATH. Returns the standard output."""
    env = build_env()
    env["PATH"] = os.pathsep.join([str(Path(sys.executable).parent), env.get("PATH", "")])
    proc = subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=patience(1800))
    assert proc.returncode == 0, f"{args} failed:\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


@pytest.fixture(scope="module")
def release_wheel(sdist, tmp_path_factory):
    work = BUILDS / f"release-test-{sys.implementation.cache_tag}{sys.abiflags}"
    work.mkdir(parents=True, exist_ok=True)
    out = tmp_path_factory.mktemp("wheel")
    # One run at a time builds in the shared folder.
    with open(work / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        run([sys.executable, str(REPO_ROOT / "scripts" / "unpack_sdist.py"), str(sdist),
             str(work / "src")], cwd=REPO_ROOT)
        shutil.rmtree(work / "wheel", ignore_errors=True)
        run([sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps",
             "--wheel-dir", str(work / "wheel"), "-C", f"build-dir={work / 'cmake'}",
             str(work / "src")], cwd=REPO_ROOT)
        (built,) = (work / "wheel").glob("velkor-*.whl")
        repaired = run([str(REPO_ROOT / "scripts" / "repair_wheel.sh"), str(built), str(out)],
                       cwd=REPO_ROOT)
    return Path(repaired.strip())


@pytest.fixture(scope="module")
def sdist(tmp_path_factory):
    out = tmp_path_factory.mktemp("sdist")
    run([sys.executable, "-m", "build", "--sdist", "--no-isolation", "--outdir", str(out), "."],
        cwd=REPO_ROOT)
    (archive,) = out.glob("velkor-*.tar.gz")
    return archive


def test_the_release_wheel_holds_the_package_and_nothing_else(release_wheel):
    names = wheel_files(release_wheel)
    dist_info = {n for n in names if n.split("/")[0].endswith(".dist-info")}
    assert {n.split("/", 1)[1] for n in dist_info} >= {"METADATA", "WHEEL", "RECORD"}
    expected = package_files() | {module_file(m) for m in COMPILED_MODULES}
    assert "velkor/py.typed" in expected and "velkor/__init__.py" in expected
    # Nothing missing, and nothing more: no test module, no build leftovers.
    assert sorted(names - dist_info) == sorted(expected)
    assert not any("_frametest" in n for n in names)


def test_the_release_wheel_is_tagged_for_this_python_and_a_manylinux_platform(release_wheel):
    with zipfile.ZipFile(release_wheel) as wheel:
        wheel_info = wheel.read("velkor-0.1.0.dist-info/WHEEL").decode()
        meta = wheel.read("velkor-0.1.0.dist-info/METADATA").decode()
    tags = [line.split(": ", 1)[1] for line in wheel_info.splitlines() if line.startswith("Tag: ")]
    # A manylinux_2_17 wheel also carries its legacy alias, manylinux2014.
    platforms = [t.removeprefix(f"{WHEEL_TAGS}-") for t in tags]
    # The same tag on every version, whichever C library built it (Debian
    # unstable's, for 3.14 and 3.15).
    assert sorted(platforms) == [f"manylinux2014_{MACHINE}", f"manylinux_2_17_{MACHINE}"], tags
    assert "Root-Is-Purelib: false" in wheel_info
    assert f"-{WHEEL_TAGS}-manylinux" in release_wheel.name
    assert "Requires-Python: >=3.11" in meta.splitlines()
    version = f"{sys.version_info[0]}.{sys.version_info[1]}"
    assert f"Classifier: Programming Language :: Python :: {version}" in meta.splitlines()


def test_a_wheel_that_needs_a_newer_glibc_is_refused(tmp_path):
    """scripts/repair_wheel.sh keeps every wheel at manylinux_2_17: a module
    that needs a newer glibc symbol (getrandom, 2.25) fails the build rather
    than getting a newer tag."""
    source = tmp_path / "x.c"
    source.write_text("#include <sys/random.h>\n"
                      "long pick(void *b, unsigned long n) { return getrandom(b, n, 0); }\n")
    module = tmp_path / f"_x{EXTENSION_SUFFIX}"
    subprocess.run(["gcc", "-shared", "-fPIC", "-o", str(module), str(source)], check=True)
    tag = f"{WHEEL_TAGS}-linux_{MACHINE}"
    wheel = tmp_path / f"glibcprobe-0.1-{tag}.whl"
    with zipfile.ZipFile(wheel, "w") as zf:
        zf.write(module, f"glibcprobe/{module.name}")
        zf.writestr("glibcprobe-0.1.dist-info/METADATA",
                    "Metadata-Version: 2.1\nName: glibcprobe\nVersion: 0.1\n")
        zf.writestr("glibcprobe-0.1.dist-info/WHEEL",
                    f"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: false\nTag: {tag}\n")
        zf.writestr("glibcprobe-0.1.dist-info/RECORD", "".join(
            f"{name},,\n" for name in [f"glibcprobe/{module.name}", *(
                f"glibcprobe-0.1.dist-info/{part}" for part in ("METADATA", "WHEEL", "RECORD"))]))
    env = build_env()
    env["PATH"] = os.pathsep.join([str(Path(sys.executable).parent), env.get("PATH", "")])
    proc = subprocess.run([str(REPO_ROOT / "scripts" / "repair_wheel.sh"), str(wheel),
                           str(tmp_path / "out")], env=env, capture_output=True, text=True)
    assert proc.returncode == 1, proc.stderr
    # getrandom is GLIBC_2.25; the nearest manylinux policy is 2_26.
    assert f"needs glibc 2.26 (manylinux_2_26_{MACHINE})" in proc.stderr
    assert "GLIBC_2.25" in proc.stderr
    assert not (tmp_path / "out").exists()


def test_the_release_wheel_needs_no_cpp_runtime_library(release_wheel, tmp_path):
    """Loading libstdc++ would cost the first import of the package more than
    importing all its modules: they use nothing of the C++ runtime and need
    only the C library and the interpreter."""
    elffile = pytest.importorskip("elftools.elf.elffile")
    with zipfile.ZipFile(release_wheel) as wheel:
        wheel.extractall(tmp_path)
    for name in COMPILED_MODULES:
        with open(tmp_path / module_file(name), "rb") as f:
            dynamic = elffile.ELFFile(f).get_section_by_name(".dynamic")
            needed = sorted(t.needed for t in dynamic.iter_tags() if t.entry.d_tag == "DT_NEEDED")
        assert set(needed) <= {"libc.so.6", "ld-linux-x86-64.so.2"}, (name, needed)


def test_the_release_wheel_works_in_a_fresh_environment_without_a_compiler(release_wheel):
    """scripts/check_wheel.py installs the wheel alone into a new virtual
    environment (the dependencies come from this one, after it on sys.path)
    and imports and calls each compiled module there, with no compiler on
    PATH."""
    deps = sysconfig.get_paths()["purelib"]
    out = run([sys.executable, str(REPO_ROOT / "scripts" / "check_wheel.py"), "--deps", deps,
               str(release_wheel)], cwd=REPO_ROOT)
    report = json.loads(out)
    fresh = Path(report["prefix"])
    assert fresh.resolve() != Path(sys.prefix).resolve()
    assert sorted(report["modules"]) == sorted(["velkor", *COMPILED_MODULES])
    for name, path in report["modules"].items():
        assert Path(path).is_relative_to(fresh), (name, path)
    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    assert report["lock"] == ("off" if free_threaded else "on")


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
    """The sessions install a wheel built from the sdist; its files are the
    release wheel's plus the test modules that the test build adds."""
    dist = metadata.distribution("velkor")
    direct_url = json.loads(dist.read_text("direct_url.json"))
    wheel_path = Path(direct_url["url"].removeprefix("file://"))
    assert wheel_path.suffix == ".whl"
    assert wheel_path.is_relative_to(BUILDS), wheel_path
    installed = {f.as_posix() for f in dist.files if not f.parts[0].endswith(".dist-info")}
    installed = {f for f in installed if "__pycache__" not in f}
    release = {n for n in wheel_files(release_wheel) if not n.split("/")[0].endswith(".dist-info")}
    assert sorted(installed - {module_file(m) for m in TEST_MODULES}) == sorted(release)
    assert installed >= {module_file(m) for m in TEST_MODULES}
    # Repaired to its manylinux tag, as released (a sanitized build cannot be).
    if "ASAN_OPTIONS" not in os.environ:
        assert wheel_path.name.endswith(".whl") and f"-{WHEEL_TAGS}-manylinux" in wheel_path.name
