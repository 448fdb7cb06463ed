"""Where the interpreters velkor is tested on are, in one place.

An interpreter is asked for by a spec:
  3.11, 3.12, 3.13      a default build of that version
  3.13t                 a free-threaded build
  3.13t-tsan            a free-threaded build with ThreadSanitizer
  3.14, 3.15            Debian unstable's builds, which run only inside the
                        root of scripts/debian_root.sh (they need a newer C
                        library than this machine's): found there, on PATH;
                        outside it none is found, and the sessions of these
                        versions run themselves inside it (noxfile.py)
  3.X-aarch64           that version for aarch64 (3.11, 3.13, 3.13t, 3.14,
                        3.15), run under emulation inside an aarch64 root of
                        scripts/debian_root.sh, as 3.14 is in its root: 3.11
                        is Debian 12's, 3.14 and 3.15 Debian unstable's, and
                        3.13 and 3.13t are built by scripts/build_python.sh
                        (the cache's 3.13.Nt-aarch64)
  /path/to/python       that file (Debian's /usr/bin/python3.11d, say)
A version is looked for, in order:
  1. in the cache of scripts/build_python.sh (VELKOR_PYTHONS_ROOT, default
     /var/tmp/velkor-pythons), the highest patch release: 3.13t ->
     <cache>/3.13.Nt/bin/python3.13t; a ThreadSanitizer build only there;
  2. on PATH (a pyenv shim of a version that is not selected does not run);
  3. in pyenv's versions, the highest patch release (pyenv has no
     free-threaded builds).
The interpreter found is the real file, never a shim.

Command line (python3 scripts/pythons.py ...):
  find SPEC        prints the interpreter, or fails saying where it looked
  ensure SPEC...   builds the buildable ones the cache lacks (3.13, 3.13t,
                   3.13t-tsan, 3.13-aarch64, 3.13t-aarch64; once per machine,
                   see scripts/build_python.sh; the others of a root: that
                   root, scripts/debian_root.sh)
"""

import os
import platform
import re
import shutil
import subprocess
import sys
from pathlib import Path

VERSIONS = ("3.11", "3.12", "3.13", "3.13t", "3.14", "3.15")
# What scripts/build_python.sh builds: spec -> its variant name.
BUILDABLE = {"3.13": "3.13.5", "3.13t": "3.13.5t", "3.13t-tsan": "3.13.5t-tsan",
             "3.13-aarch64": "3.13.5-aarch64", "3.13t-aarch64": "3.13.5t-aarch64"}
# The versions of the Debian unstable root (scripts/debian_root.sh).
IN_DEBIAN_ROOT = ("3.14", "3.15")
# The versions tested for aarch64 under emulation (spec "3.X-aarch64"): all
# but 3.12, which has neither an aarch64 build in Debian nor its source here.
AARCH64 = ("3.11", "3.13", "3.13t", "3.14", "3.15")
CACHE = Path(os.environ.get("VELKOR_PYTHONS_ROOT", "/var/tmp/velkor-pythons"))
SCRIPTS = Path(__file__).resolve().parent


def inside_debian_root():
    """Whether this process runs inside a root of scripts/debian_root.sh."""
    return Path("/etc/velkor-debian-root").is_file()


def version_of(spec):
    """The version a spec names, without its platform: "3.13t" for "3.13t-aarch64"."""
    return spec.removesuffix("-aarch64")


def aarch64(spec):
    return spec.endswith("-aarch64")


def root_of(spec):
    """The root of scripts/debian_root.sh that holds the interpreter of that
    spec, or None for one of this machine's own."""
    version = version_of(spec).rstrip("t")
    if aarch64(spec):
        return "debian-sid-arm64" if version in IN_DEBIAN_ROOT else "debian-bookworm-arm64"
    return "debian-sid" if version in IN_DEBIAN_ROOT else None


def runs_in_debian_root(spec):
    """Whether the interpreter of that spec (say "3.14") lives in a root and this process does not
    (its sessions then run themselves inside)."""
    return root_of(spec) is not None and not inside_debian_root()
_SPEC = re.compile(r"^(3\.\d+)(t?)(-tsan)?(-aarch64)?$")


def _runs(candidate):
    """The real interpreter behind candidate (a shim resolves), or None."""
    try:
        out = subprocess.run([candidate, "-c", "import sys; print(sys._base_executable)"],
                             capture_output=True, text=True, timeout=600)  # a hang guard
    except OSError:
        return None
    return (out.stdout.strip() or None) if out.returncode == 0 else None


def _patch_key(folder):
    return [int(part) for part in re.findall(r"\d+", folder.name)]


def _cached(version, ft, tsan, arch=None):
    # Inside an aarch64 root, its own builds (3.13.5-aarch64), not the host's.
    if arch is None:
        arch = "-aarch64" if platform.machine() == "aarch64" else ""
    pattern = re.compile(rf"^{re.escape(version)}\.\d+{ft}{tsan}{arch}$")
    done = [d for d in CACHE.glob(f"{version}.*") if pattern.match(d.name)
            and (d / ".complete").is_file() and (d / f"bin/python{version}{ft}").exists()]
    return str(max(done, key=_patch_key) / f"bin/python{version}{ft}") if done else None


def _pyenv(version):
    root = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv"))
    pattern = re.compile(rf"^{re.escape(version)}\.\d+$")
    found = [d for d in (root / "versions").glob(f"{version}.*") if pattern.match(d.name)]
    return str(max(found, key=_patch_key) / f"bin/python{version}") if found else None


def find(spec):
    """The interpreter of spec, or None when none runs here."""
    if "/" in spec:
        return _runs(spec)
    match = _SPEC.match(spec)
    if not match:
        raise ValueError(f"not an interpreter spec: {spec!r}")
    version, ft, tsan = match.group(1), match.group(2), match.group(3) or ""
    if runs_in_debian_root(spec):
        return None
    candidates = [_cached(version, ft, tsan)]
    if not tsan:
        candidates.append(shutil.which(f"python{version}{ft}"))
    if not (ft or tsan):
        candidates.append(_pyenv(version))
    for candidate in filter(None, candidates):
        if found := _runs(candidate):
            return found
    return None


def ensure(spec):
    """Builds the interpreter of a buildable version when the cache lacks it."""
    if spec in BUILDABLE and not _cached(*_parts(spec)):
        subprocess.run([str(SCRIPTS / "build_python.sh"), BUILDABLE[spec]], check=True)
    elif runs_in_debian_root(spec):
        subprocess.run([str(SCRIPTS / "debian_root.sh"), "--root", root_of(spec), "build"], check=True)


def _parts(spec):
    """(version, "t" or "", "-tsan" or "", "-aarch64" or "") of a spec."""
    return tuple(part or "" for part in _SPEC.match(spec).groups())


def where_looked(spec=""):
    if runs_in_debian_root(spec):
        root = root_of(spec)
        option = "" if root == "debian-sid" else f"--root {root} "
        return (f"Python {spec} runs inside the Debian root {root}: "
                f"scripts/debian_root.sh {option}run python{version_of(spec)} ...")
    return f"looked in {CACHE}, on PATH and in pyenv"


def main(argv):
    if len(argv) >= 2 and argv[0] == "find":
        found = find(argv[1])
        if not found:
            sys.exit(f"error: no Python {argv[1]} runs here ({where_looked(argv[1])})")
        print(found)
    elif argv and argv[0] == "ensure":  # no spec: nothing to build
        for spec in argv[1:]:
            ensure(spec)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
