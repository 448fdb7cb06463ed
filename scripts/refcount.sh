#!/usr/bin/env bash
# The reference-count run: builds velkor (Debug, test modules on) against the
# headers of Debian's debug interpreter python3.11d (Py_DEBUG), installs it
# into an environment made from that interpreter and runs the leak tests
# there. The environment is requirements/pydantic1.lock (pytest, pydantic 1)
# with pydantic installed from its source, pure Python: no extension module
# in it may be a release build (pydantic 2's Rust core only comes as one).
# Under a debug interpreter tests/leakcheck.py's assert_no_leak also requires
# sys.gettotalrefcount() to stay flat over the repeated calls.
#   scripts/refcount.sh [pytest arguments]
# Without a test path it runs every test file that uses the leak check but
# those of tests/mlflow (MLflow, NumPy and pandas exist only as release
# builds) and tests/fuzz (hypothesis is not in this environment; their random
# calls are leak-checked in the other runs).
set -euo pipefail
export VELKOR_ENV=pydantic1 VELKOR_PYTHON=/usr/bin/python3.11d PIP_NO_BINARY=pydantic
export VELKOR_VENV_FLAVOUR=${VELKOR_VENV_FLAVOUR:+$VELKOR_VENV_FLAVOUR-}refcount
export VELKOR_SANITIZE=OFF VELKOR_TEST_MODULES=ON
export VELKOR_BUILD_TYPE=${VELKOR_BUILD_TYPE:-Debug}
"$(dirname "$0")/system-deps.sh" refcount
source "$(dirname "$0")/env.sh"
install_velkor

cd "$root"
# The modules must be the ones built for the debug interpreter: a release
# build of them would load too (Debian's python3.11d accepts both suffixes)
# and make the total meaningless.
python -P - <<'PY'
import importlib.machinery, importlib.util, sys
assert hasattr(sys, "gettotalrefcount"), f"{sys.executable} is not a debug build"
own = importlib.machinery.EXTENSION_SUFFIXES[0]
for name in ("velkor.common.enum_", "velkor._frametest"):
    origin = importlib.util.find_spec(name).origin
    assert origin.endswith(own), f"{origin} is not built for {sys.executable} ({own})"
PY

paths=false
for arg in "$@"; do
  case $arg in tests | tests/* | ./tests*) paths=true ;; esac
done
default_paths=()
if ! $paths; then
  mapfile -t default_paths < <(grep -rlE 'no_leak' tests --include='test_*.py' |
    grep -vE '^tests/(mlflow|fuzz)/' | sort)
fi
echo "== refcount run under $(python -c 'import sys; print(sys.version.split()[0], sys.abiflags)' ) (debug): ${default_paths[*]:-$*}" >&2
exec pytest "${default_paths[@]}" "$@"
