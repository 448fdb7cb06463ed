"""Locks, environments and the velkor build, for noxfile.py.

Locks are the source of truth: requirements/<name>.lock for Python 3.11,
requirements/<name>.py3XX.lock for 3.XX, requirements/<name>.py313t.lock for
free-threaded 3.13, and the same names with .aarch64 before .lock for aarch64
(requirements/main.py313.aarch64.lock). An environment is made to hold exactly its lock
(`uv pip sync`), then the velkor wheel built for its interpreter.

PyTorch is installed on x86_64 under 3.11 only, from the CPU build pip's own
`find-links` folder holds on this machine; uv is given the same folder. Under
any other x86_64 version a lock that pins torch is refused, and locking with
any requirement of torch fails, instead of downloading a multi-gigabyte GPU
build. On aarch64, PyPI's torch is a CPU build: there a lock may pin exactly
the release of requirements/torch-aarch64.txt, and locking is held to it. No
lock may pin a CUDA library (nvidia-*, but xgboost's NCCL).
"""

import fcntl
import hashlib
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
from contextlib import contextmanager
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
REQUIREMENTS = ROOT / "requirements"
# Outside the clone, so that every clone (and CI) reuses what they hold.
VENVS = Path(os.environ.get("VELKOR_NOX_ENVS", "/var/tmp/velkor-nox"))
BUILDS = Path(os.environ.get("VELKOR_BUILDS", "/var/tmp/velkor-builds"))
_FREE_THREADED_TAG = re.compile(r"^([^#]*?)\s*#\s*free-threaded:\s*([^;]*[^;\s])\s*;.*$")


def lock_path(name, version):
    import pythons

    plain = pythons.version_of(version)
    suffix = "" if plain == "3.11" else ".py" + plain.replace(".", "")
    suffix += ".aarch64" if pythons.aarch64(version) else ""
    return REQUIREMENTS / f"{name}{suffix}.lock"


def has_lock(name, version):
    return lock_path(name, version).is_file()


def free_threaded(version):
    import pythons

    return pythons.version_of(version).endswith("t")


def torch_constraint(version):
    """The constraint file that holds a version's lock to a CPU build of torch:
    none for 3.11 on x86_64 (main.in pins the build on this machine's disk)."""
    import pythons

    if pythons.aarch64(version):
        return REQUIREMENTS / "torch-aarch64.txt"
    return None if version == "3.11" else REQUIREMENTS / "no-torch.txt"


def check_torch(lock, version):
    """Refuses a lock that would install a GPU build: one that pins a CUDA
    library (but NCCL, which xgboost requires on Linux whatever the build), or
    a torch its version's constraint does not allow."""
    text = lock.read_text()
    if cuda := re.search(r"(?im)^nvidia-(?!nccl-)\S*", text):
        raise SystemExit(f"error: {lock} pins {cuda.group(0)}, a CUDA library: a GPU build "
                         "(gigabytes) is never installed here")
    pins = re.findall(r"(?im)^torch(?![a-z0-9_.-])\s*(?:==\s*(\S+))?", text)
    constraint = torch_constraint(version)
    if not pins or constraint is None:
        return
    allowed = re.findall(r"(?m)^torch==(\S+)", constraint.read_text())
    for pin in pins:
        if pin not in allowed:
            raise SystemExit(f"error: {lock} pins torch{'==' + pin if pin else ''}, which "
                             f"Python {version} may not install: only 3.11 on x86_64 (the CPU "
                             "build on this machine) and "
                             "aarch64 (PyPI's CPU build, requirements/torch-aarch64.txt) have "
                             "torch; any other is a multi-gigabyte GPU download")


def pip_find_links():
    """The folders pip's own configuration names in find-links."""
    links = os.environ.get("PIP_FIND_LINKS", "").split()
    if not links:
        out = subprocess.run([sys.executable, "-m", "pip", "config", "list"],
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            key, _, value = line.partition("=")
            if key.endswith(".find-links"):
                links += value.strip("'\"").split()
    return links


def uv_sources():
    return [arg for link in pip_find_links() for arg in ("--find-links", link)]


@contextmanager
def locked(path):
    """One process at a time, across clones and CI lanes."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w") as fh:
        fcntl.flock(fh, fcntl.LOCK_EX)
        yield


# --- locking ----------------------------------------------------------------

def free_threaded_requirements(text):
    """A free-threaded interpreter is told apart by no environment marker: a
    line ending in `# free-threaded: <requirement>; <reason>` becomes that
    requirement, or goes when it is `none`."""
    lines = []
    for line in text.splitlines():
        match = _FREE_THREADED_TAG.match(line)
        if match:
            if match.group(2) != "none":
                lines.append(match.group(2))
        elif "free-threaded:" in line:
            raise SystemExit(f"error: a free-threaded tag is '# free-threaded: <requirement or "
                             f"none>; <reason>', not: {line}")
        else:
            lines.append(line)
    return "\n".join(lines) + "\n"


def left_out(path=REQUIREMENTS / "free-threaded-without.txt"):
    """{package: requirement left out} of free-threaded locks."""
    pairs = {}
    for line in path.read_text().splitlines():
        words = line.split("#")[0].split()
        if words:
            pairs[canonical(words[0])] = canonical(words[1])
    return pairs


def options_lines(path):
    return [line for line in path.read_text().splitlines()
            if line.strip() and not line.lstrip().startswith("#")]


def _pinned_names(text):
    return {canonical(m.group(1)) for m in re.finditer(r"(?m)^([A-Za-z0-9_.-]+)==", text)}


def preferred_pins(name, version):
    """The pins a lock keeps where it can: its own, or for a version's first
    lock those of the version before it (3.13's for 3.14), so that the
    versions stay on the same releases. An aarch64 lock starts from the same
    version's x86_64 pins, and keeps taking them for what it does not pin
    yet (a need added since)."""
    import pythons

    lock = lock_path(name, version)
    own = lock.read_text() if lock.exists() else ""
    if pythons.aarch64(version) and has_lock(name, pythons.version_of(version)):
        x86_64 = lock_path(name, pythons.version_of(version)).read_text()
        pinned = _pinned_names(own)
        return own + "".join(line + "\n" for line in x86_64.splitlines()
                             if _pinned_names(line) - pinned)
    if own:
        return own
    earlier = [v for v in pythons.VERSIONS if v < version and free_threaded(v) == free_threaded(version)]
    for before in reversed(earlier):
        if has_lock(name, before):
            return lock_path(name, before).read_text()
    return ""


def compile_lock(session, name, version, interpreter, upgrade=False):
    """Writes the lock of requirements/<name>.in for that version. Pins
    already in the lock are kept (uv prefers an output file's pins), so
    adding a need moves nothing else (a version's first lock starts from the
    version before it); upgrade resolves everything afresh."""
    import pythons

    lock = lock_path(name, version)
    work = BUILDS / "lock" / f"{name}-{version}"
    work.mkdir(parents=True, exist_ok=True)
    text = (REQUIREMENTS / f"{name}.in").read_text()
    # `-c <other>.lock` means the same version's lock of <other>.
    text = re.sub(r"(?m)^-c\s+([A-Za-z0-9_.-]+)\.lock\s*$",
                  lambda m: f"-c {lock_path(m.group(1), version)}", text)
    options, header = [], []
    if free_threaded(version):
        text = free_threaded_requirements(text)
        extra = options_lines(REQUIREMENTS / "free-threaded.txt")
        options = [word for line in extra for word in line.split()]
        header = ["# Free-threaded: the options of requirements/free-threaded.txt, which "
                  "`uv pip sync` reads here again."] + extra
        # A requirement left out is overridden by one no interpreter meets.
        overrides = work / "overrides.txt"
        overrides.write_text("".join(f'{req}; python_version < "0"\n'
                                     for req in sorted(set(left_out().values()))))
        options += ["--override", str(overrides)]
    elif version in pythons.IN_DEBIAN_ROOT or pythons.aarch64(version):
        extra = options_lines(REQUIREMENTS / "wheels-only.txt")
        options = [word for line in extra for word in line.split()]
        which = "aarch64" if pythons.aarch64(version) else "Python 3.14 and later"
        header = [f"# {which}: the options of requirements/wheels-only.txt, "
                  "which `uv pip sync` reads here again."] + extra
    if constraint := torch_constraint(version):
        options += ["-c", str(constraint)]
    source = work / "requirements.in"
    source.write_text(text)
    out = work / "lock.txt"
    out.write_text("" if upgrade else preferred_pins(name, version))
    session.run("uv", "pip", "compile", "--quiet", "--no-header", "--no-annotate",
                "--python", interpreter, *uv_sources(), *options, str(source),
                "-o", str(out), external=True)
    pins = [line for line in out.read_text().splitlines() if line and not line.startswith("#")]
    for_version = f" for Python {version}"
    lock.write_text("\n".join([f"# Generated by `nox -s lock -- {name} {version}` from "
                               f"requirements/{name}.in{for_version}; do not edit by hand.",
                               *header, *pins]) + "\n")
    check_torch(lock, version)


# --- environments -----------------------------------------------------------

def sync(session, name, version, *extra):
    """Makes the session's environment hold exactly the lock."""
    lock = lock_path(name, version)
    if not lock.is_file():
        session.error(f"no lock of environment {name} for Python {version} "
                      f"({lock.relative_to(ROOT)}); make one with: nox -s lock -- {name} {version}")
    check_torch(lock, version)
    session.run_install("uv", "pip", "sync", "--quiet", *uv_sources(), *extra, str(lock),
                        external=True)
    if free_threaded(version):
        check_left_out(session)


def check_left_out(session):
    """`uv pip check`, failing on any complaint but a requirement that
    requirements/free-threaded-without.txt leaves out."""
    out = session.run("uv", "pip", "check", silent=True, success_codes=[0, 1], external=True)
    for line in disallowed_complaints(out or "", left_out()):
        session.error(f"uv pip check: {line}")


def canonical(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def disallowed_complaints(report, allowed):
    """The lines of a `uv pip check` report that say something is wrong,
    but for a missing requirement that `allowed` ({package: requirement})
    leaves out."""
    bad = []
    for line in report.splitlines():
        missing = re.match(r"The package `([^`]+)` requires `([A-Za-z0-9_.-]+)[^`]*`, "
                           r"but it's not installed", line)
        if missing and allowed.get(canonical(missing.group(1))) == canonical(missing.group(2)):
            continue
        if line.startswith("The package") or "incompatib" in line and not line.startswith("Found"):
            bad.append(line)
    return bad


def env_python(session):
    return str(Path(session.virtualenv.location) / "bin" / "python")


def server_python(session):
    """The 3.11 environment of requirements/servers.lock, without velkor: the
    tests' S3 and MLflow tracking servers where moto and MLflow's server
    cannot be installed (free-threaded Python)."""
    import pythons

    # Under emulation, an aarch64 one of its own, of its own lock.
    version = "3.11-aarch64" if platform.machine() == "aarch64" else "3.11"
    venv = VENVS / f"servers-{version}"
    with locked(venv.with_name(venv.name + ".lock")):
        if not (venv / "bin" / "python").exists():
            session.run("uv", "venv", "--quiet", "-p", pythons.find("3.11"), str(venv),
                        external=True)
        session.run("uv", "pip", "sync", "--quiet", "--python", str(venv / "bin" / "python"),
                    *uv_sources(), str(lock_path("servers", version)), external=True)
    return str(venv / "bin" / "python")


# --- the velkor build -------------------------------------------------------

# Inside an aarch64 root, this machine's cross g++, which scripts/debian_root.sh
# mounts there: GCC under emulation takes about 11 times the CPU time.
CROSS_CXX = Path("/usr/bin/aarch64-linux-gnu-g++")


def compiler():
    """The compiler variables of a build here: the cross g++ inside an
    aarch64 root that has it mounted, or none (CMake's default)."""
    if platform.machine() == "aarch64" and os.access(CROSS_CXX, os.X_OK):
        return {"CXX": str(CROSS_CXX)}
    return {}


def _compiler_tag():
    """What a build folder's name says of its compiler: a cross build is kept apart."""
    return ["cross"] if compiler() else []


def _tree_hash(folder):
    digest = hashlib.sha256()
    for path in sorted(p for p in folder.rglob("*") if p.is_file()):
        digest.update(str(path.relative_to(folder)).encode() + b"\0" + path.read_bytes())
    return digest.hexdigest()[:16]


def _interpreter_id(python):
    probe = "import sys, sysconfig; print(sys._base_executable, sysconfig.get_config_var('SOABI'))"
    out = subprocess.run([python, "-c", probe], capture_output=True, text=True, check=True)
    return hashlib.sha256(out.stdout.encode()).hexdigest()[:12]


def repair(session, wheel, folder):
    """Repairs a wheel into folder, to its manylinux tag as released, with the
    auditwheel of the environment nox runs in (scripts/tools.sh installs it
    there), and returns the repaired wheel's path."""
    tools = str(Path(sys.executable).parent)
    out = session.run(str(ROOT / "scripts/repair_wheel.sh"), str(wheel), str(folder), silent=True,
                      external=True, env={"PATH": f"{tools}:{os.environ['PATH']}"})
    return out.strip().splitlines()[-1]


def _build_wheel(session, work, out, build_type, env):
    """The wheel of the sources unpacked in work/src, built by the session's
    interpreter into out, with work/cmake kept as the CMake folder."""
    config = {"build-dir": str(work / "cmake"), "cmake.build-type": build_type}
    with session.chdir(work / "src"):
        session.run("python", "-c", "import sys, json; from scikit_build_core.build import "
                    "build_wheel; build_wheel(sys.argv[1], json.loads(sys.argv[2]))",
                    str(out), json.dumps(config), env=env, silent=True)
    (wheel,) = out.glob("velkor-*.whl")
    return wheel


def unpack_sdist(session, work):
    """An sdist of the source tree, unpacked into work/src, a folder that stays
    the same whichever clone it comes from: only the files whose content
    changed are rewritten, so a build there is incremental."""
    sdist = work / "sdist"
    for old in sdist.glob("*"):
        old.unlink()
    # File work, done by nox's own interpreter (tools.in has the build
    # backend): a sanitized interpreter would take many times as long.
    with session.chdir(ROOT):
        session.run(sys.executable, "-c", "import sys; from scikit_build_core.build import "
                    "build_sdist; build_sdist(sys.argv[1])", str(sdist), silent=True,
                    external=True)
    (tarball,) = sdist.glob("velkor-*.tar.gz")
    session.run(sys.executable, str(ROOT / "scripts/unpack_sdist.py"), str(tarball),
                str(work / "src"), external=True)


def install_velkor(session, *, test_modules=True, sanitize=False, tsan=False,
                   build_type="Release"):
    """Builds velkor the way it is shipped and installs it: an sdist of the
    source tree, a wheel built from that sdist alone (which proves the sdist
    complete), repaired to its manylinux tag where the environment has
    auditwheel and the build links no sanitizer runtime. The wheel is kept by
    interpreter, settings and sdist content, so the environments of one
    interpreter share it; a rebuild is incremental (a fixed source folder
    that gets only the files that changed, and a kept CMake folder)."""
    python = env_python(session)
    settings = {"VELKOR_TEST_MODULES": "ON" if test_modules else "OFF",
                "VELKOR_SANITIZE": "ON" if sanitize else "OFF",
                "VELKOR_TSAN": "ON" if tsan else "OFF"}
    flavour = "-".join([_interpreter_id(python), build_type,
                        *(k.removeprefix("VELKOR_").lower() for k, v in settings.items() if v == "ON"),
                        *_compiler_tag()])
    work = BUILDS / flavour
    with locked(BUILDS / f"{flavour}.lock"):
        unpack_sdist(session, work)
        wheels = work / "wheels" / _tree_hash(work / "src")
        if not list(wheels.glob("*.whl")):
            session.log(f"building velkor into {wheels}")
            built = work / "built"
            for old in built.glob("*.whl"):
                old.unlink()
            wheel = _build_wheel(session, work, built, build_type, {**settings, **compiler()})
            wheels.mkdir(parents=True, exist_ok=True)
            if not sanitize and not tsan:  # a sanitized build links runtimes no policy allows
                repair(session, wheel, wheels)
            else:
                wheel.rename(wheels / wheel.name)
            for older in wheels.parent.iterdir():
                if older != wheels:
                    shutil.rmtree(older)
        (wheel,) = wheels.glob("*.whl")
    session.run_install("uv", "pip", "install", "--quiet", "--reinstall", "--no-deps", str(wheel),
                        external=True)


# --- checks -----------------------------------------------------------------

@contextmanager
def sanitizer_reports(session, kind):
    """Yields the variables of a run under AddressSanitizer ("asan", with
    UBSan) or ThreadSanitizer ("tsan"); afterwards prints every report the
    run's processes wrote and fails when there is one. Reports go to files,
    one per process, subprocesses included (whose output a test may capture,
    or whose failure it may expect); pytest then captures only Python's
    sys.stderr (--capture=sys), so a report a test process writes before it
    aborts reaches the console."""
    reports = Path(tempfile.mkdtemp(prefix=f"velkor-{kind}-"))
    if kind == "asan":
        variables = {
            # The interpreter is not instrumented: the runtimes the modules
            # link must be loaded first (subprocesses inherit this).
            "LD_PRELOAD": " ".join(asan_runtimes(session)),
            # The interpreter itself leaks at exit.
            "ASAN_OPTIONS": f"detect_leaks=0:log_path={reports}/asan",
            # UBSan loaded beside ASan writes to standard error, and every
            # finding aborts (-fno-sanitize-recover=undefined in the build).
            "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
            # Every Python object comes from malloc, so ASan sees freed objects.
            "PYTHONMALLOC": "malloc",
        }
    else:
        variables = {"TSAN_OPTIONS": f"suppressions={ROOT}/scripts/tsan.supp:"
                                     f"log_path={reports}/tsan:halt_on_error=0"}
    for key in variables:
        if os.environ.get(key) and key != "LD_PRELOAD":
            variables[key] += ":" + os.environ[key]
    session.log(" ".join(f"{k}={v}" for k, v in variables.items()))
    try:
        yield variables
    finally:
        found = sorted(reports.glob(f"{kind}.*"))
        for report in found:
            session.log(f"{kind} report of process {report.suffix[1:]}:\n{report.read_text()}")
        shutil.rmtree(reports, ignore_errors=True)
    if found:
        session.error(f"{'AddressSanitizer' if kind == 'asan' else 'ThreadSanitizer'} "
                      "reported errors (above)")


def asan_runtimes(session):
    """The ASan and UBSan runtimes the installed module links, which also
    proves that it was built sanitized."""
    module = session.run("python", "-P", "-c", "import importlib.util as u; "
                         "print(u.find_spec('velkor.common.enum_').origin)", silent=True).strip()
    ldd = subprocess.run(["ldd", module], capture_output=True, text=True, check=True).stdout
    runtimes = sorted(line.split()[2] for line in ldd.splitlines()
                      if re.match(r"\s*lib(asan|ubsan)\.so", line))
    if len(runtimes) != 2:
        session.error(f"{module} does not link the sanitizer runtimes: {runtimes}")
    return runtimes


def valgrind(session, args):
    """pytest under valgrind's memcheck (in one process: children are not
    traced); fails on any error, printing the report with suppression
    entries for each."""
    log = Path(tempfile.mkstemp(suffix=".valgrind")[1])
    session.env.update({"PYTHONMALLOC": "malloc", "VELKOR_LEAKCHECK": "run"})
    try:
        session.run("valgrind", "--tool=memcheck", "--error-exitcode=99", "--trace-children=no",
                    "--leak-check=full", "--show-leak-kinds=definite",
                    "--errors-for-leak-kinds=definite", "--track-origins=yes",
                    "--num-callers=40", f"--suppressions={ROOT}/scripts/valgrind.supp",
                    "--gen-suppressions=all", f"--log-file={log}",
                    "python", "-P", "-m", "pytest", *args, external=True)
    except Exception:
        session.log(f"valgrind's report:\n{log.read_text()}")
        raise
    finally:
        summary = [line for line in log.read_text().splitlines()
                   if re.match(r"^==\d+== (ERROR SUMMARY|   definitely lost|   indirectly lost)", line)]
        session.log("\n".join(summary))


def check_debug_build(session):
    session.run("python", "-P", "-c", """
import importlib.machinery, importlib.util, sys
assert hasattr(sys, "gettotalrefcount"), f"{sys.executable} is not a debug build"
own = importlib.machinery.EXTENSION_SUFFIXES[0]
for name in ("velkor.common.enum_", "velkor._frametest"):
    origin = importlib.util.find_spec(name).origin
    assert origin.endswith(own), f"{origin} is not built for {sys.executable} ({own})"
""")


def leak_test_files():
    """The test files that check reference counts (the no_leak fixture), but
    those of the MLflow adapter and the fuzz targets, whose dependencies the
    refcount environment lacks."""
    return sorted(str(p.relative_to(ROOT)) for p in (ROOT / "tests").rglob("test_*.py")
                  if "no_leak" in p.read_text()
                  and p.relative_to(ROOT).parts[1] not in ("mlflow", "fuzz"))


# --- free-threaded builds not run here ----------------------------------------

def compile_free_threaded(session, version):
    """Compiles every module, the test modules too, against the headers of
    this interpreter configured free-threaded (Py_GIL_DISABLED), with the
    project's flags (warnings are errors), in the Release and the Debug
    configuration: a free-threaded 3.14 or 3.15 cannot be built here, and
    an API the frame uses there that a release changes or removes shows up
    this way before anyone runs one. Nothing is linked against or loaded.
    The sources are the sdist's, in a folder of their own, so a run with
    nothing changed compiles nothing, from any clone."""
    session.run_install("uv", "pip", "install", "--quiet", *uv_sources(), "-c",
                        str(lock_path("main", version)), "cmake", "ninja", external=True)
    python = env_python(session)
    work = BUILDS / f"free-threaded-{version}t"
    with locked(work.with_name(work.name + ".lock")):
        unpack_sdist(session, work)
        for build_type in ("Release", "Debug"):
            build = work / f"cmake-{build_type}"
            session.run("cmake", "-S", str(work / "src"), "-B", str(build), "-G", "Ninja",
                        f"-DPython_EXECUTABLE={python}", f"-DCMAKE_BUILD_TYPE={build_type}",
                        "-DVELKOR_TEST_MODULES=ON", "-DCMAKE_CXX_FLAGS=-DPy_GIL_DISABLED=1",
                        silent=True)
            session.run("cmake", "--build", str(build))
            # Proof that the headers were read free-threaded: only then do
            # the modules take an object's own lock (critical sections).
            (module,) = build.glob("enum_.*.so")
            needs = session.run("nm", "-D", "--undefined-only", str(module), silent=True,
                                external=True)
            if "PyCriticalSection_Begin" not in needs:
                session.error(f"{module.name} was not built free-threaded")


# --- release wheels ---------------------------------------------------------

RELEASE_TOOLS = ["pip", "scikit-build-core", "cmake", "ninja"]


def release_wheel(session, version):
    """dist/ gets the sdist and this Python's release wheel (no test modules,
    Release), built from the sdist alone and repaired by auditwheel; the
    wheel is then installed into a fresh environment with no compiler on
    PATH, and its five modules imported and called (scripts/check_wheel.py),
    with their dependencies taken from this Python's test environment."""
    main_lock = lock_path("main", version)
    session.run_install("uv", "pip", "install", "--quiet", *uv_sources(), "-c", str(main_lock),
                        *RELEASE_TOOLS, external=True)
    clean = {k: None for k in os.environ
             if k.startswith(("VELKOR_", "ASAN_", "UBSAN_")) or k in ("LD_PRELOAD", "PYTHONMALLOC")}
    clean["VELKOR_TEST_MODULES"] = "OFF"
    dist = ROOT / "dist"
    dist.mkdir(exist_ok=True)
    for old in dist.glob("velkor-*.tar.gz"):
        old.unlink()
    with session.chdir(ROOT):
        name = session.run("python", "-c", "import contextlib, sys\n"
                           "from scikit_build_core.build import build_sdist\n"
                           "with contextlib.redirect_stdout(sys.stderr):\n"
                           "    name = build_sdist(sys.argv[1])\nprint(name)",
                           str(dist), env=clean, silent=True).strip().splitlines()[-1]
    work = BUILDS / "-".join(["release", _interpreter_id(env_python(session)),
                              *_compiler_tag()])
    with locked(work.with_name(work.name + ".lock")):
        session.run("python", str(ROOT / "scripts/unpack_sdist.py"), str(dist / name),
                    str(work / "src"))
        shutil.rmtree(work / "wheel", ignore_errors=True)
        built = _build_wheel(session, work, work / "wheel", "Release", {**clean, **compiler()})
        for old in same_build_wheels(dist, built.name):
            old.unlink()
        wheel = repair(session, built, dist)
    session.log(f"{Path(wheel).name}: {Path(wheel).stat().st_size} bytes")
    deps_env = test_env_python(version)
    if not deps_env:
        session.error(f"no test environment of Python {version} to take the wheel's "
                      f"dependencies from: run nox -s tests-{version} first")
    deps = subprocess.run([deps_env, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                          capture_output=True, text=True, check=True).stdout.strip()
    session.run("python", str(ROOT / "scripts/check_wheel.py"), "--deps", deps, wheel, env=clean)


def same_build_wheels(dist, wheel_name):
    """The wheels in dist of the interpreter `wheel_name` (an unrepaired
    linux_<arch> wheel) is for: the same Python and ABI tags (3.13's
    cp313-cp313 and 3.13t's cp313-cp313t share the Python tag) and processor,
    whatever their manylinux tags."""
    python_tag, abi_tag, platform_tag = wheel_name.removesuffix(".whl").split("-")[2:5]
    arch = platform_tag.removeprefix("linux_")
    return sorted(dist.glob(f"velkor-*-{python_tag}-{abi_tag}-*{arch}.whl"))


def test_env_python(version):
    """The interpreter of this version's main test environment, if made (for
    aarch64 that of the module suites will do: the same lock)."""
    for folder in (f"{name}-{v}" for name in ("tests", "modules")
                   for v in (version, version.replace(".", "-"))):
        python = VENVS / folder / "bin" / "python"
        if python.exists():
            return str(python)
    return None
