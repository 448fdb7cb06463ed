"""Packages installed without one of their requirements (free-threaded locks;
see requirements/free-threaded-without.txt). Run by the environment's own
interpreter:

  without_deps.py <list> missing       requirements of the installed listed
                                       packages on listed packages that are
                                       not installed yet (to add with --no-deps)
  without_deps.py <list> requirements  every other requirement of the
                                       installed listed packages (to resolve)
  without_deps.py <list> check         `pip check`, failing on any complaint
                                       but a listed requirement left out
  without_deps.py <list> split <requirements file> <listed> <rest>
                                       writes its lines naming listed packages
                                       to <listed>, the others to <rest>
"""

import re
import subprocess
import sys
from importlib import metadata

# pip's own copy: the environment being locked need not have `packaging`.
from pip._vendor.packaging.requirements import Requirement
from pip._vendor.packaging.utils import canonicalize_name


def read_list(path):
    """{package: requirement left out}, names canonical."""
    pairs = {}
    for line in open(path, encoding="utf-8"):
        words = line.split("#", 1)[0].split()
        if words:
            package, left_out = words
            pairs[canonicalize_name(package)] = canonicalize_name(left_out)
    return pairs


def installed(name):
    try:
        return metadata.distribution(name)
    except metadata.PackageNotFoundError:
        return None


def requirements_of(pairs):
    """The requirements (no extras asked for) of the installed listed packages,
    but the one each leaves out."""
    for package, left_out in pairs.items():
        dist = installed(package)
        for text in (dist.requires or []) if dist else []:
            req = Requirement(text)
            if req.marker and not req.marker.evaluate({"extra": ""}):
                continue
            if canonicalize_name(req.name) != left_out:
                yield req


MISSING = re.compile(r"(\S+) \S+ requires (\S+), which is not installed\.$")


def unexpected(check_lines, pairs):
    """The lines of `pip check` output that are not a listed requirement
    left out by its package."""
    bad = []
    for line in check_lines:
        match = MISSING.match(line)
        if line.startswith("No broken requirements"):
            continue
        if not (match and pairs.get(canonicalize_name(match[1])) == canonicalize_name(match[2])):
            bad.append(line)
    return bad


def split(pairs, source, listed, rest):
    with open(listed, "w") as mine, open(rest, "w") as others:
        for line in open(source, encoding="utf-8"):
            text = line.split("#", 1)[0].strip()
            named = text and not text.startswith("-") and canonicalize_name(Requirement(text).name)
            (mine if named in pairs else others).write(line)


def main(path, command, *args):
    pairs = read_list(path)
    if command == "split":
        return split(pairs, *args)
    reqs = list(requirements_of(pairs))
    if command == "missing":
        for req in reqs:
            if canonicalize_name(req.name) in pairs and not installed(req.name):
                print(req)
    elif command == "requirements":
        for req in reqs:
            if canonicalize_name(req.name) not in pairs:
                print(req)
    elif command == "check":
        proc = subprocess.run([sys.executable, "-m", "pip", "check"],
                              capture_output=True, text=True)
        bad = unexpected(proc.stdout.splitlines(), pairs)
        if bad or proc.returncode not in (0, 1):
            sys.exit("pip check: " + "\n".join(bad + [proc.stderr.strip()]).strip())
    else:
        sys.exit(f"unknown command {command!r}")


if __name__ == "__main__":
    main(*sys.argv[1:])
