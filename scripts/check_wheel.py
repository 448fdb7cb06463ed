"""check_wheel.py --deps SITE_PACKAGES WHEEL: installs a release wheel into a
fresh virtual environment of the running interpreter and, with nothing but
that environment's bin/ on PATH (so no compiler), imports and calls each
compiled module there (scripts/wheel_smoke.py). Prints the smoke run's JSON
report; exits non-zero when anything fails.

The wheel's dependencies (pydantic, packaging, and what the MLflow adapter
imports: mlflow, boto3, numpy, pandas) are not installed: a .pth file adds
SITE_PACKAGES (an existing environment of the same Python) after the fresh
environment's own site-packages, so the wheel's velkor comes first, and no
network is needed. Run it with an interpreter that has pip (pip installs
into the fresh environment with --python).
"""

import argparse
import json
import os
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

SMOKE = Path(__file__).with_name("wheel_smoke.py")


def run(args, **kwargs):
    proc = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if proc.returncode != 0:
        raise SystemExit(f"{args[:4]} failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc.stdout


def site_packages_of(python):
    return run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"]).strip()


def check(wheel: Path, deps: Path, workdir: Path) -> dict:
    venv = workdir / "venv"
    # A venv made from within a venv is made from the base interpreter.
    run([sys.executable, "-m", "venv", "--without-pip", str(venv)])
    python = str(venv / "bin" / "python")
    run([sys.executable, "-m", "pip", "--python", python, "install", "--quiet", "--no-deps",
         "--no-index", "--no-cache-dir", str(wheel)])
    site_packages = Path(site_packages_of(python))
    # An import line, so that the .pth files of SITE_PACKAGES are processed too.
    (site_packages / "_wheel_check_deps.pth").write_text(
        f"import site; site.addsitedir({str(deps)!r})\n")
    env = {"PATH": str(venv / "bin"), "HOME": os.environ.get("HOME", str(workdir)),
           "LANG": "C.UTF-8", "TMPDIR": str(workdir)}
    report = json.loads(run([python, "-I", str(SMOKE)], cwd=workdir, env=env))
    if Path(report["prefix"]).resolve() != venv.resolve():
        raise SystemExit(f"the smoke run used {report['prefix']}, not {venv}")
    return report


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--deps", required=True, type=Path,
                        help="site-packages of an environment that has the dependencies")
    parser.add_argument("wheel", type=Path)
    args = parser.parse_args()
    tag = f"cp{sys.version_info[0]}{sys.version_info[1]}"
    tags = f"{tag}-{tag}{'t' if sysconfig.get_config_var('Py_GIL_DISABLED') else ''}"
    if f"-{tags}-" not in args.wheel.name:
        raise SystemExit(f"{args.wheel.name} is not a {tags} wheel ({sysconfig.get_platform()})")
    with tempfile.TemporaryDirectory(prefix="velkor-wheel-check-") as tmp:
        report = check(args.wheel.resolve(), args.deps.resolve(), Path(tmp))
    print(json.dumps(report))
    print(f"{args.wheel.name}: the compiled modules imported and called "
          f"under Python {report['version']}", file=sys.stderr)


if __name__ == "__main__":
    main()
