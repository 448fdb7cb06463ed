#!/usr/bin/env bash
# Builds velkor with AddressSanitizer and UndefinedBehaviorSanitizer into an
# environment of its own (same lock, directory suffixed "-asan") and runs the
# test suite under them. Extra arguments go to pytest.
set -euo pipefail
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

cd "$root"
# Inherited by the subprocesses that tests start.
export LD_PRELOAD="$runtimes${LD_PRELOAD:-}"
# The interpreter itself leaks at exit.
export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# Every Python object comes from malloc, so ASan sees freed objects too.
export PYTHONMALLOC=malloc
echo "== sanitizers: LD_PRELOAD=$LD_PRELOAD" >&2
exec pytest "$@"
