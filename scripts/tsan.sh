#!/usr/bin/env bash
# The ThreadSanitizer run: a free-threaded CPython 3.13.5 built with
# --with-thread-sanitizer (scripts/build_python.sh 3.13.5t-tsan, once per
# machine), velkor built with -fsanitize=thread (VELKOR_TSAN) into an
# environment of its own over the small sanitize lock, and the frame, module
# and thread tests with the interpreter lock off. Any report fails the run,
# but those scripts/tsan.supp names (each inside CPython, with the reason).
# Extra arguments go to pytest; a test path replaces the default selection.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# The 690 dialect round trips through sqlglot are pure Python, slow under
# the sanitizer, over builder paths the other sqlforge tests take.
DEFAULT_TESTS=(tests/threads tests/frame tests/enum_ tests/values tests/modelshim tests/sqlforge
               --ignore=tests/sqlforge/test_dialect_parsing.py)
"$here/build_python.sh" 3.13.5t-tsan
export VELKOR_PYTHON=${VELKOR_PYTHONS_ROOT:-/var/tmp/velkor-pythons}/3.13.5t-tsan/bin/python3.13t
export VELKOR_ENV=${VELKOR_ENV:-sanitize} VELKOR_VENV_FLAVOUR=tsan
export VELKOR_TSAN=ON VELKOR_SANITIZE=OFF VELKOR_TEST_MODULES=ON
export VELKOR_BUILD_TYPE=${VELKOR_BUILD_TYPE:-RelWithDebInfo}
source "$here/env.sh"
install_velkor

paths=false
for arg in "$@"; do
  case $arg in tests | tests/* | ./tests*) paths=true ;; esac
done
selection=()
$paths || selection=("${DEFAULT_TESTS[@]}")

cd "$root"
# One report file per process (subprocesses of the tests included); pytest
# captures only Python's sys.stderr, so a process that dies still shows.
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
export TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp:log_path=$reports/tsan:halt_on_error=0${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
echo "== ThreadSanitizer: $(python -c 'import sys; print(sys.version.split()[0], "lock off" if not sys._is_gil_enabled() else "LOCK ON")'); TSAN_OPTIONS=$TSAN_OPTIONS" >&2
rc=0
pytest --capture=sys "${selection[@]}" "$@" || rc=$?
if compgen -G "$reports/tsan.*" >/dev/null; then
  for report in "$reports"/tsan.*; do
    echo "== ThreadSanitizer report of process ${report##*.}:" >&2
    cat "$report" >&2
  done
  echo "FAILED: ThreadSanitizer reported (above)" >&2
  [ "$rc" -ne 0 ] || rc=1
fi
exit "$rc"
