#!/usr/bin/env bash
# Coverage-guided fuzzing of the SQL builders' scanners and quoting (atheris,
# libFuzzer):
#
#   nox -s fuzz -- [seconds per target] [pg_query|identifiers|tsql_order_by ...]
#
# (default: 120 seconds, every target, one after the other). Builds the
# sqlforge module with clang and -fsanitize=fuzzer-no-link into build/fuzz
# (CMake option VELKOR_FUZZ), a libFuzzer runtime to preload from the one
# atheris ships, and runs tests/fuzz/fuzz_main.py against it, starting from
# the stored corpus tests/fuzz/corpus/<target>/ and the inputs found before
# on this machine (build/fuzz/corpus/<target>/). Then the stored corpus is
# minimised again over both (libFuzzer -set_cover_merge=1). A property
# failure leaves its input in build/fuzz/artifacts/ and fails the script.
# Run by the nox session "fuzz", inside its environment, which holds the
# package's normal build (the other modules).
#   VELKOR_FUZZ_ARGS  extra libFuzzer arguments (e.g. "-use_value_profile=1")
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
seconds=${1:-120}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(pg_query identifiers tsql_order_by)
case $seconds in *[!0-9]* | '') echo "usage: $0 [seconds] [target...]" >&2; exit 2 ;; esac

[ -n "${VIRTUAL_ENV:-}" ] || { echo "error: run it as: nox -s fuzz -- $*" >&2; exit 2; }
cd "$root"

build=build/fuzz
mkdir -p "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-19 -DVELKOR_FUZZ=ON \
  -DPython_EXECUTABLE="$(command -v python)" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; exit 1; }
cmake --build "$build" --target velkor_sqlforge >/dev/null
module=$(ls "$build"/sqlforge.cpython-*.so)
nm -u "$module" | grep -q __sanitizer_cov_8bit_counters_init ||
  { echo "error: $module is not instrumented" >&2; exit 1; }

# The libFuzzer runtime, as a library to preload: the instrumented module's
# coverage hooks must resolve to it (atheris, finding it loaded, then uses it
# instead of its own copy). Made from the archive atheris installs.
site=$(python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
archive=$site/libclang_rt.fuzzer_no_main.a
runtime=$build/libfuzzer_no_main.so
if [ ! -e "$runtime" ] || [ "$archive" -nt "$runtime" ]; then
  clang++-19 -shared -o "$runtime" -Wl,--whole-archive "$archive" -Wl,--no-whole-archive -lpthread
fi

mkdir -p "$build/artifacts" "$build/logs"
for target in "${targets[@]}"; do
  corpus=tests/fuzz/corpus/$target  # kept in the repository: small, minimal
  work=$build/corpus/$target        # everything found on this machine
  [ -f "tests/fuzz/dicts/$target.dict" ] || { echo "unknown target $target" >&2; exit 2; }
  mkdir -p "$corpus" "$work"
  log=$build/logs/$target-$(date +%Y%m%d-%H%M%S).log
  echo "== $target: ${seconds}s from $(ls "$corpus" | wc -l) stored and $(ls "$work" | wc -l) local inputs; log in $log" >&2
  fuzz() {
    VELKOR_FUZZ_TARGET=$target VELKOR_FUZZ_MODULE=$module LD_PRELOAD="$PWD/$runtime" \
      tests/fuzz/fuzz_main.py "$@"  # libFuzzer runs it again for -merge
  }
  rc=0
  # New inputs go to the first directory.
  # shellcheck disable=SC2086  # VELKOR_FUZZ_ARGS holds separate arguments
  fuzz "$work" "$corpus" -dict="tests/fuzz/dicts/$target.dict" -max_len=1024 -timeout=10 \
    -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
    ${VELKOR_FUZZ_ARGS:-} >"$log" 2>&1 || rc=$?
  grep -E '^(INFO: Loaded|#[0-9]+ +DONE|stat::number_of_executed_units|stat::new_units_added)' "$log" >&2 || true
  if [ $rc -ne 0 ]; then
    tail -40 "$log" >&2
    echo "FAILED: $target (exit $rc); the input is in $build/artifacts/" >&2
    exit 1
  fi
  # The stored corpus becomes a smallest set of inputs that covers every edge
  # and hit-count bucket that the stored and the local inputs cover.
  merged=$(mktemp -d)
  fuzz -set_cover_merge=1 "$merged" "$corpus" "$work" >>"$log" 2>&1
  rm -f "$corpus"/*
  cp "$merged"/* "$corpus"/ 2>/dev/null || true
  rm -rf "$merged"
  echo "== $target: stored corpus now $(ls "$corpus" | wc -l) inputs" >&2
done
