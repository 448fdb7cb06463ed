#!/usr/bin/env bash
# Sourced by the other scripts: makes (or reuses) the virtual environment of
# requirements/$VELKOR_ENV.lock and installs velkor into it.
#   VELKOR_ENV        which lock file (default: main)
#   VELKOR_VENV_ROOT  where environments live, outside the clone so that CI
#                     runs reuse them (default: /var/tmp/velkor-venvs)
#   VELKOR_TEST_MODULES=ON|OFF, VELKOR_SANITIZE=ON|OFF  build settings
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
env_name=${VELKOR_ENV:-main}
lock="$root/requirements/$env_name.lock"
key=$( (python3.11 --version; cat "$lock") | sha256sum | cut -c1-16)
venv="${VELKOR_VENV_ROOT:-/var/tmp/velkor-venvs}/$env_name-$key"
if [ ! -x "$venv/bin/python" ] || [ ! -f "$venv/.complete" ]; then
  echo "== creating $venv" >&2
  rm -rf "$venv"
  python3.11 -m venv "$venv"
  "$venv/bin/pip" install -q --upgrade pip
  "$venv/bin/pip" install -q -r "$lock"
  touch "$venv/.complete"
fi
export VIRTUAL_ENV=$venv PATH="$venv/bin:$PATH"

# Builds the package (incrementally, in build/) and installs it into the venv.
install_velkor() {
  local test_modules=${VELKOR_TEST_MODULES:-ON} sanitize=${VELKOR_SANITIZE:-OFF}
  local build_dir="build/$env_name-tests_$test_modules-sanitize_$sanitize"
  (cd "$root" && VELKOR_TEST_MODULES=$test_modules VELKOR_SANITIZE=$sanitize \
    pip install -q --no-build-isolation --no-deps \
      -C "build-dir=$build_dir" -C cmake.build-type=Release .)
}
