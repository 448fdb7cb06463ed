"""velkor's sessions: `nox -l` lists them, CONTRIBUTING.md explains them.

Each session runs in an environment of its own under /var/tmp/velkor-nox
(VELKOR_NOX_ENVS), made by uv and reused by every clone: each run first makes
it hold exactly its lock (`uv pip sync`, a second when nothing changed), then
installs the velkor wheel built for its interpreter (scripts/envs.py).
Interpreters come from scripts/pythons.py. Those of 3.14 and 3.15 run only
inside the Debian unstable root (scripts/debian_root.sh), and those for
aarch64 (`3.X-aarch64`) only inside an aarch64 root, under emulation:
started outside it, a session of theirs runs itself there (`nox -s <the same
session>` in the root, which sees the clone and the caches at the same
paths).
"""

import os
import sys
from pathlib import Path

import nox

ROOT = Path(__file__).resolve().parent
sys.path.insert(0, str(ROOT / "scripts"))
import envs  # noqa: E402
import pythons  # noqa: E402

nox.options.default_venv_backend = "uv"
nox.options.envdir = str(envs.VENVS)
nox.options.reuse_venv = "yes"
nox.options.download_python = "never"
nox.options.error_on_missing_interpreters = True
os.environ["UV_PYTHON_DOWNLOADS"] = "never"

# The tests of the frame and the modules that load no heavy framework: the
# sanitizer runs of the small environments. tests/sqlforge last: its test
# files import helpers from their conftest.py as `conftest`, and pytest loads
# the conftest.py of every folder named before collecting, so the last one
# loaded is the `conftest` they get.
SMALL_TESTS = ["tests/frame", "tests/enum_", "tests/values", "tests/modelshim",
               "tests/threads", "tests/nomemory", "tests/sqlforge"]
# Under ThreadSanitizer and valgrind, the 690 dialect round trips through
# sqlglot are left out: slow pure Python, over builder paths the other files
# already take.
NO_ROUND_TRIPS = "--ignore=tests/sqlforge/test_dialect_parsing.py"
TSAN_TESTS = ["tests/threads", "tests/frame", "tests/enum_", "tests/values",
              "tests/modelshim", "tests/sqlforge", NO_ROUND_TRIPS]
VALGRIND_TESTS = ["tests/frame", "tests/enum_", "tests/values", "tests/sqlforge", NO_ROUND_TRIPS]


def system_deps(session, *needs):
    """The Debian packages a session needs (milliseconds when all are there)."""
    session.run(str(ROOT / "scripts/system-deps.sh"), *needs, external=True)


def interpreter(spec):
    """The interpreter of spec, or spec itself, which nox reports missing."""
    return pythons.find(spec) or spec


def session_of(name, version, run, **options):
    """Registers `run` as the session `name` on `version`'s interpreter. Outside
    the Debian root that holds a version's interpreter, a session of that
    version runs nox inside it, with the same name and arguments."""
    if not pythons.runs_in_debian_root(version):
        return nox.session(name=name, python=interpreter(version), **options)(run)

    def in_debian_root(session):
        session.run(str(ROOT / "scripts/debian_root.sh"), "--root", pythons.root_of(version), "run",
                    "nox", "-s", session.name, "--", *session.posargs, external=True)

    in_debian_root.__doc__ = run.__doc__
    return nox.session(name=name, venv_backend="none", **options)(in_debian_root)


def names_tests(args):
    return any(a == "tests" or a.startswith(("tests/", "./tests")) for a in args)


def junit(report):
    """--junitxml of a run: VELKOR_JUNIT_DIR (default build/reports)/<report>.xml."""
    reports = Path(os.environ.get("VELKOR_JUNIT_DIR") or ROOT / "build" / "reports")
    reports.mkdir(parents=True, exist_ok=True)
    return f"--junitxml={reports / report}.xml"


def pytest(session, report, *args, parallel=False, at_most=None):
    """pytest over the installed package (not `python -m pytest`, which
    would put the source tree on sys.path), with a JUnit report named after
    the run. A parallel run spreads the tests over the cores with
    pytest-xdist (VELKOR_TEST_WORKERS, default auto; 1 runs them in one
    process), at_most workers when given: --dist loadgroup keeps the files
    that share a slow fixture on one worker (tests/conftest.py). Small runs
    stay in one process: each worker would collect the tests again."""
    workers = os.environ.get("VELKOR_TEST_WORKERS", "auto")
    if at_most:
        workers = str(min(at_most, os.cpu_count() if workers == "auto" else int(workers)))
    xdist = ["-n", workers, "--dist", "loadgroup"] if parallel and workers not in ("0", "1") else []
    session.run("pytest", *xdist, junit(report), *args)


def listing(name):
    """pytest arguments of requirements/<name>.tests, one a line."""
    text = (envs.REQUIREMENTS / f"{name}.tests").read_text()
    return [line.strip() for line in text.splitlines() if line.strip() and not line.startswith("#")]


def _prepare(session, name, version, servers=True):
    """The session's environment and velkor; for a free-threaded run that may
    start the tests' S3 or MLflow tracking server (servers), the environment
    that runs them."""
    envs.sync(session, name, version)
    if servers and envs.free_threaded(version):
        session.env["VELKOR_SERVER_PYTHON"] = envs.server_python(session)
    envs.install_velkor(session)


def _suite(name, version):
    def run(session):
        _prepare(session, name, version)
        selection = [] if name == "main" else listing(name)
        pytest(session, f"{name}-py{version}", *selection, *session.posargs,
               parallel=name == "main")

    label = "the whole suite" if name == "main" else f"{' '.join(listing(name))}"
    run.__doc__ = f"Python {version}, environment {name}: {label}."
    session_name = "tests" if name == "main" else name
    session_of(f"{session_name}-{version}", version, run, tags=["suite", version])


for _version in pythons.VERSIONS:
    for _name in ["main"] + sorted(p.stem for p in envs.REQUIREMENTS.glob("*.tests")):
        if envs.has_lock(_name, _version):
            _suite(_name, _version)

nox.options.sessions = [f"tests-{v}" for v in pythons.VERSIONS if envs.has_lock("main", v)]


# --- aarch64, under emulation -------------------------------------------------

def _aarch64_suites(version):
    """tests-3.X-aarch64 (the whole suite) and modules-3.X-aarch64 (the frame
    and module tests) in the aarch64 main environment."""
    for session_name, report, selection in (("tests", "main", []),
                                            ("modules", "modules", SMALL_TESTS)):
        def run(session, report=report, selection=selection):
            chosen = [] if names_tests(session.posargs) else selection
            # The frame and module tests start neither server.
            _prepare(session, "main", version, servers=chosen != SMALL_TESTS)
            pytest(session, f"{report}-py{version}", *chosen, *session.posargs, parallel=True)

        label = "the whole suite" if not selection else "the frame and module tests"
        run.__doc__ = f"Python {version} under emulation, environment main: {label}."
        session_of(f"{session_name}-{version}", version, run, tags=["aarch64", version])


for _version in pythons.AARCH64:
    if envs.has_lock("main", f"{_version}-aarch64"):
        _aarch64_suites(f"{_version}-aarch64")


# --- memory and thread checks -------------------------------------------------

# Under emulation each ASan worker holds about 1.6 GB (and the interpreters
# its tests start up to 1 GB each): 15 workers ran a 24 GB machine out of
# memory.
EMULATED_ASAN_WORKERS = 4


def _sanitize(version):
    def run(session):
        """AddressSanitizer and UndefinedBehaviorSanitizer over the modules."""
        env = "main" if version == "3.11" else "sanitize"
        system_deps(session, "sanitize")
        envs.sync(session, env, version)
        envs.install_velkor(session, sanitize=True, build_type="RelWithDebInfo")
        selection = [] if env == "main" or names_tests(session.posargs) else SMALL_TESTS
        with envs.sanitizer_reports(session, "asan") as options:
            session.env.update(options)
            pytest(session, f"sanitize-py{version}", "--capture=sys", *selection, *session.posargs,
                   parallel=True, at_most=EMULATED_ASAN_WORKERS if pythons.aarch64(version) else None)

    under = " under emulation" if pythons.aarch64(version) else ""
    run.__doc__ = (f"Python {version}{under}: the "
                   f"{'whole suite' if version == '3.11' else 'frame and module tests'}"
                   " under AddressSanitizer and UndefinedBehaviorSanitizer.")
    tags = ["aarch64", version] if pythons.aarch64(version) else ["checks"]
    session_of(f"sanitize-{version}", version, run, tags=tags)


for _version in ("3.11", "3.12", "3.13", "3.13-aarch64"):
    _sanitize(_version)


@nox.session(python=interpreter("3.13t-tsan"), tags=["checks"])
def tsan(session):
    """Python 3.13t built with ThreadSanitizer, the modules too: the thread,
    frame and module tests with the interpreter lock off."""
    system_deps(session, "sanitize")
    envs.sync(session, "sanitize", "3.13t")
    envs.install_velkor(session, tsan=True, build_type="RelWithDebInfo")
    selection = [] if names_tests(session.posargs) else TSAN_TESTS
    with envs.sanitizer_reports(session, "tsan") as options:
        session.env.update(options)
        pytest(session, "tsan-py3.13t", "--capture=sys", *selection, *session.posargs,
               parallel=True)


@nox.session(python=interpreter("/usr/bin/python3.11"), tags=["checks"])
def valgrind(session):
    """Debian's Python 3.11, a Debug build, the frame and builder tests under
    valgrind's memcheck."""
    system_deps(session, "memcheck")
    envs.sync(session, "memcheck", "3.11")
    envs.install_velkor(session, build_type="Debug")
    selection = [] if names_tests(session.posargs) else VALGRIND_TESTS
    envs.valgrind(session, [junit("valgrind-py3.11"), *selection, *session.posargs])


@nox.session(python=interpreter("/usr/bin/python3.11d"), tags=["checks"])
def refcount(session):
    """Debian's debug Python 3.11 (python3.11d), the leak tests, with
    pydantic 1 built from source for it."""
    system_deps(session, "refcount")
    envs.sync(session, "pydantic1", "3.11", "--no-binary", "pydantic")
    envs.install_velkor(session, build_type="Debug")
    envs.check_debug_build(session)
    selection = [] if names_tests(session.posargs) else envs.leak_test_files()
    pytest(session, "refcount-py3.11d", *selection, *session.posargs)


# --- release, benchmarks, locks -----------------------------------------------

def _wheels(version):
    def run(session):
        """The release wheel of this Python from the sdist, repaired, then
        checked in a fresh environment with no compiler."""
        envs.release_wheel(session, version)

    session_of(f"wheels-{version}", version, run,
               tags=["wheels-aarch64" if pythons.aarch64(version) else "wheels"])


for _version in (*pythons.VERSIONS, *(f"{v}-aarch64" for v in pythons.AARCH64)):
    _wheels(_version)


def _free_threaded_build(version):
    def run(session):
        envs.compile_free_threaded(session, version)

    run.__doc__ = (f"Every source compiled against Python {version}'s headers configured "
                   f"free-threaded (Py_GIL_DISABLED), warnings as errors: built against, not run.")
    session_of(f"build-{version}t", version, run, tags=["checks"])


for _version in pythons.IN_DEBIAN_ROOT:
    _free_threaded_build(_version)


def _bench(version):
    def run(session):
        envs.sync(session, "main", version)
        envs.install_velkor(session)
        args = list(session.posargs)
        name = args.pop(0) if args and (ROOT / "bench" / f"{args[0]}.py").is_file() else "call_overhead"
        system_deps(session, "bench")  # valgrind, for instruction counts
        out = session.run("python", str(ROOT / "bench" / f"{name}.py"), *args, silent=True)
        print(out, end="")
        # Kept for comparing versions: `nox -t bench -- NAME` runs them all.
        (ROOT / "build" / "bench").mkdir(parents=True, exist_ok=True)
        (ROOT / "build" / "bench" / f"{name}-py{version}.txt").write_text(out)

    run.__doc__ = (f"A benchmark of bench/ on Python {version} (default call_overhead): "
                   f"nox -s bench-{version} -- NAME [ARGS].")
    session_of(f"bench-{version}", version, run, tags=["bench"])


for _version in pythons.VERSIONS:
    _bench(_version)


@nox.session(venv_backend="none")
def lock(session):
    """Writes a lock: nox -s lock -- [--upgrade] NAME [VERSION...] (default:
    every version that has one)."""
    args = list(session.posargs)
    upgrade = "--upgrade" in args
    args = [a for a in args if a != "--upgrade"]
    if not args:
        session.error("usage: nox -s lock -- [--upgrade] NAME [VERSION...]")
    name, versions = args[0], args[1:] or [v for v in pythons.VERSIONS if envs.has_lock(args[0], v)]
    for version in versions:
        if pythons.runs_in_debian_root(version):
            session.run(str(ROOT / "scripts/debian_root.sh"), "--root", pythons.root_of(version),
                        "run", "nox", "-s", "lock", "--", *(["--upgrade"] if upgrade else []), name,
                        version, external=True)
            continue
        found = pythons.find(version) or session.error(
            f"no Python {version} ({pythons.where_looked(version)})")
        envs.compile_lock(session, name, version, found, upgrade=upgrade)


@nox.session(python=interpreter("3.11"))
def fuzz(session):
    """Coverage-guided fuzzing of the SQL scanners and quoting (libFuzzer,
    clang 19): nox -s fuzz -- [SECONDS] [TARGET...] (scripts/fuzz.sh)."""
    system_deps(session, "fuzz")
    envs.sync(session, "main", "3.11")
    envs.install_velkor(session)  # the host layer and the other modules, uninstrumented
    session.run("bash", str(ROOT / "scripts/fuzz.sh"), *session.posargs, external=True)


@nox.session(python=interpreter("3.11"))
def demo(session):
    """The demo (demo/demo.py) on a local MLflow store."""
    envs.sync(session, "main", "3.11")
    envs.install_velkor(session)
    session.run("python", "-P", str(ROOT / "demo" / "demo.py"), *session.posargs)
