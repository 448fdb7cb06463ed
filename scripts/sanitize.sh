#!/usr/bin/env bash
# Builds velkor with AddressSanitizer and UndefinedBehaviorSanitizer into an
# environment of its own (directory suffixed "-asan") and runs tests under
# them. Extra arguments go to pytest.
#   VELKOR_PYTHON=python3.12|python3.13|python3.13t: the environment is the small
#   requirements/sanitize.py3XX(t).lock, and without a test path the run takes
#   the frame and module tests that load no heavy framework (SMALL_TESTS).
#   Under 3.11 (the default) it is requirements/main.lock and the whole suite.
set -euo pipefail
# tests/sqlforge last: its test files import helpers from their conftest.py
# as `conftest`, and pytest loads the conftest.py of every folder named here
# before collecting, so the last one loaded is the `conftest` they get.
SMALL_TESTS=(tests/frame tests/enum_ tests/values tests/modelshim tests/threads
             tests/nomemory tests/sqlforge)
source "$(dirname "$0")/pythons.sh"
python=$(velkor_chosen_python)
if [ "$(velkor_python_version "$python")" != 3.11 ]; then
  export VELKOR_ENV=${VELKOR_ENV:-sanitize}
fi
# A flavour of its own ("<flavour>-asan" under a flavoured environment).
export VELKOR_VENV_FLAVOUR=${VELKOR_VENV_FLAVOUR:+$VELKOR_VENV_FLAVOUR-}asan
export VELKOR_SANITIZE=ON VELKOR_TEST_MODULES=ON
export VELKOR_BUILD_TYPE=${VELKOR_BUILD_TYPE:-RelWithDebInfo}
"$(dirname "$0")/system-deps.sh" sanitize
source "$(dirname "$0")/env.sh"
install_velkor

# The interpreter is not instrumented, so the sanitizer runtimes the modules
# link against must be loaded before anything else. Take them from the
# installed module itself, which also proves that it was built sanitized.
module=$(python -P -c 'import importlib.util as u; print(u.find_spec("velkor.common.enum_").origin)')
runtimes=$(ldd "$module" | awk '$1 ~ /^lib(asan|ubsan)\.so/ {print $3}' | sort | tr '\n' ' ')
case "$runtimes" in
  *libasan*libubsan*) ;;
  *) echo "error: $module does not link the sanitizer runtimes: $runtimes" >&2; exit 1 ;;
esac

paths=false
for arg in "$@"; do
  case $arg in tests | tests/* | ./tests*) paths=true ;; esac
done
default_paths=()
if [ "$env_name" = sanitize ] && ! $paths; then
  for path in "${SMALL_TESTS[@]}"; do
    [ ! -e "$root/$path" ] || default_paths+=("$path")
  done
fi

cd "$root"
# Where the reports go. pytest captures each test's standard error at the
# file-descriptor level, and a report written there by a process that then
# aborts is lost with it, so pytest captures only Python's sys.stderr here
# (--capture=sys): a report of the test process reaches the console. ASan
# writes its reports to files, one per process, subprocesses included (their
# output may be captured by the test, or their failure expected); any such
# report fails the run. UBSan loaded beside ASan ignores log_path and writes
# to standard error; every UBSan finding aborts the process that has it.
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
sanitized=(
  # Inherited by the subprocesses that tests start.
  "LD_PRELOAD=$runtimes${LD_PRELOAD:-}"
  # The interpreter itself leaks at exit.
  "ASAN_OPTIONS=detect_leaks=0:log_path=$reports/asan${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  # -fno-sanitize-recover=undefined (CMakeLists.txt) already makes every
  # UBSan finding abort; halt_on_error says so at run time too.
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  # Every Python object comes from malloc, so ASan sees freed objects too.
  PYTHONMALLOC=malloc
)
echo "== sanitizers: ${sanitized[*]}" >&2
rc=0
env "${sanitized[@]}" pytest --capture=sys "${default_paths[@]}" "$@" || rc=$?
if compgen -G "$reports/asan.*" >/dev/null; then
  for report in "$reports"/asan.*; do
    echo "== AddressSanitizer report of process ${report##*.}:" >&2
    cat "$report" >&2
  done
  echo "FAILED: AddressSanitizer reported errors (above)" >&2
  [ "$rc" -ne 0 ] || rc=1
fi
exit "$rc"
