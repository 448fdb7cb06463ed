#!/usr/bin/env bash
# Sourced by the other scripts: makes (or reuses) the virtual environment of
# requirements/$VELKOR_ENV.lock and installs velkor into it.
#   VELKOR_ENV        which lock file (default: main)
#   VELKOR_PYTHON     the interpreter the environment is made from, a name
#                     (python3.13t: see velkor_python in scripts/pythons.sh)
#                     or a path (default: python3.11; scripts/valgrind.sh and
#                     scripts/refcount.sh pick Debian's release and debug
#                     builds); part of the environment's key and of the build
#                     directory's name. Its version picks the lock:
#                     requirements/$VELKOR_ENV.lock for 3.11,
#                     requirements/$VELKOR_ENV.py3XX.lock for 3.XX,
#                     requirements/$VELKOR_ENV.py313t.lock for free-threaded
#                     3.13 (python3.13t). A free-threaded lock is installed
#                     exactly as it is (--no-deps; the pip options at its top),
#                     then checked with `pip check`, which may only miss the
#                     requirements requirements/free-threaded-without.txt names
#   VELKOR_VENV_ROOT  where environments live, outside the clone so that CI
#                     runs reuse them (default: /var/tmp/velkor-venvs)
#   VELKOR_VENV_FLAVOUR  optional suffix for a separate environment over the
#                     same lock (scripts/sanitize.sh uses "asan")
#   VELKOR_TEST_MODULES, VELKOR_SANITIZE, VELKOR_TSAN=ON|OFF  build settings
#   VELKOR_BUILD_TYPE CMake build type (default: Release)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/system-deps.sh"
source "$root/scripts/pythons.sh"
env_name=${VELKOR_ENV:-main}
python=$(velkor_chosen_python)
python_version=$(velkor_python_version "$python")
lock=$(velkor_lock "$env_name" "$python_version")
if [ ! -f "$lock" ]; then
  echo "error: no lock of environment $env_name for Python $python_version (${lock#"$root/"}); make one with: VELKOR_PYTHON=python$python_version scripts/lock.sh $env_name" >&2
  exit 1
fi
velkor_check_no_torch "$lock" "$python_version"
velkor_torch_guard "$python_version"
# A free-threaded interpreter reports the same --version as the default build
# of its release, so its version (3.13t) is part of the key too.
key=$( (${VELKOR_PYTHON:+echo "$VELKOR_PYTHON"}; "$python" --version
  ! velkor_free_threaded "$python_version" || echo "$python_version"
  cat "$lock") | sha256sum | cut -c1-16)
venv="${VELKOR_VENV_ROOT:-/var/tmp/velkor-venvs}/$env_name-$key${VELKOR_VENV_FLAVOUR:+-$VELKOR_VENV_FLAVOUR}"
mkdir -p "$(dirname "$venv")"
# One process at a time creates an environment or installs into it.
venv_lock="$venv.lock"
if [ ! -x "$venv/bin/python" ] || [ ! -f "$venv/.complete" ]; then
  exec {venv_lock_fd}>"$venv_lock"
  flock "$venv_lock_fd"
  if [ ! -x "$venv/bin/python" ] || [ ! -f "$venv/.complete" ]; then
    echo "== creating $venv" >&2
    rm -rf "$venv"
    "$python" -m venv "$venv"
    "$venv/bin/pip" install -q --upgrade pip
    if velkor_free_threaded "$python_version"; then
      "$venv/bin/pip" install -q --no-deps -r "$lock" "${torch_guard[@]}"
      "$venv/bin/python" "$root/scripts/without_deps.py" \
        "$root/requirements/free-threaded-without.txt" check
    else
      "$venv/bin/pip" install -q -r "$lock" "${torch_guard[@]}"
    fi
    touch "$venv/.complete"
  fi
  exec {venv_lock_fd}>&-
fi
export VIRTUAL_ENV=$venv PATH="$venv/bin:$PATH"

# Builds the package the way it is shipped and installs it into the venv: an
# sdist of the source tree, a wheel built from that sdist alone (which proves
# the sdist complete), that wheel installed. Rebuilds are incremental: the
# sdist is unpacked into a fixed folder that gets only the files that changed
# (scripts/unpack_sdist.py), and CMake keeps its build folder (scikit-build-
# core's build-dir), all under build/from-sdist/<settings>/. The settings
# reach CMake through the VELKOR_* variables (see pyproject.toml).
install_velkor() {
  local test_modules=${VELKOR_TEST_MODULES:-ON} sanitize=${VELKOR_SANITIZE:-OFF}
  local tsan=${VELKOR_TSAN:-OFF} build_type=${VELKOR_BUILD_TYPE:-Release}
  local name="$env_name-tests_$test_modules-sanitize_$sanitize"
  [ "$tsan" = OFF ] || name+="-tsan"
  [ "$build_type" = Release ] || name+="-$build_type"
  # The interpreter's name, with a "t" for a free-threaded one named by a path
  # whose file is python3.13 (the cache's 3.13.5t/bin has both names).
  if [ -n "${VELKOR_PYTHON:-}" ]; then
    local interpreter
    interpreter=$(basename "$VELKOR_PYTHON")
    [[ $interpreter =~ [0-9]t ]] || ! velkor_free_threaded "$python_version" || interpreter+=t
    name+="-$interpreter"
  fi
  local work="$root/build/from-sdist/$name"
  (
    cd "$root"
    # One process at a time builds for this environment or installs into it.
    exec {lock_fd}>"$venv_lock"
    flock "$lock_fd"
    rm -rf "$work/sdist" "$work/wheel"
    # What `python -m build --sdist --no-isolation` runs (the build frontend
    # is only in the main lock; the backend is in every one).
    python -c 'import sys; from scikit_build_core.build import build_sdist; build_sdist(sys.argv[1])' \
      "$work/sdist" >/dev/null
    python "$root/scripts/unpack_sdist.py" "$work"/sdist/velkor-*.tar.gz "$work/src"
    VELKOR_TEST_MODULES=$test_modules VELKOR_SANITIZE=$sanitize VELKOR_TSAN=$tsan \
      pip wheel -q --no-build-isolation --no-deps --wheel-dir "$work/wheel" \
      -C "build-dir=$work/cmake" -C "cmake.build-type=$build_type" "$work/src"
    local wheel=("$work"/wheel/velkor-*.whl)
    # Repaired to its manylinux tag as released (scripts/repair_wheel.sh),
    # where the environment has auditwheel (the main locks); a sanitized
    # build links the sanitizer runtimes, which no manylinux policy allows.
    if [ "$sanitize" = OFF ] && [ "$tsan" = OFF ] && command -v auditwheel >/dev/null; then
      rm -rf "$work/repaired"
      wheel=("$("$root/scripts/repair_wheel.sh" "${wheel[0]}" "$work/repaired")")
    fi
    pip install -q --force-reinstall --no-deps "${wheel[0]}"
  )
}
