#!/usr/bin/env bash
# Runs tests under valgrind's memcheck against a Debug build of velkor (test
# modules on) in an environment of its own: requirements/memcheck.lock (what
# these tests need, at the main lock's versions) over Debian's
# /usr/bin/python3.11, directory suffixed "-memcheck". (The python3.11 on PATH
# may be another build: one compiled with -O3, as pyenv's 3.11.7 here, makes
# memcheck report uninitialised values all over CPython's own int code; see
# README.) Any memcheck error or definitely lost block fails the run (exit
# code 99 from valgrind); scripts/valgrind.supp lists what is not ours.
#   scripts/valgrind.sh [pytest arguments]
# Without a test path it runs the frame and builder tests: tests/frame,
# tests/enum_, tests/values, tests/sqlforge. The PostgreSQL server that the
# SQL tests start, and every other subprocess, runs natively: valgrind does
# not follow children (--trace-children=no, its default).
#   VELKOR_VALGRIND_LOG  where valgrind writes its report (default: a
#                        temporary file, printed on failure)
set -euo pipefail
export VELKOR_VENV_FLAVOUR=${VELKOR_VENV_FLAVOUR:+$VELKOR_VENV_FLAVOUR-}memcheck
export VELKOR_ENV=memcheck VELKOR_PYTHON=/usr/bin/python3.11
export VELKOR_SANITIZE=OFF VELKOR_TEST_MODULES=ON
export VELKOR_BUILD_TYPE=${VELKOR_BUILD_TYPE:-Debug}
"$(dirname "$0")/system-deps.sh" memcheck
source "$(dirname "$0")/env.sh"
install_velkor

paths=false
for arg in "$@"; do
  case $arg in tests | tests/* | ./tests*) paths=true ;; esac
done
default_paths=()
$paths || default_paths=(tests/frame tests/enum_ tests/values tests/sqlforge)

log=${VELKOR_VALGRIND_LOG:-$(mktemp --suffix=.valgrind)}
cd "$root"
# Every Python object comes from malloc, so memcheck sees each one (pymalloc's
# arenas would hide them, and its reads of uninitialised memory are reported).
export PYTHONMALLOC=malloc
# The leak tests' calls run a few times each, unmeasured (tests/leakcheck.py):
# growth is measured in the plain, sanitizer and refcount runs.
export VELKOR_LEAKCHECK=run
echo "== valgrind memcheck ($VELKOR_BUILD_TYPE build), report in $log" >&2
rc=0
# -P keeps the source tree off sys.path, as the pytest command does.
valgrind --tool=memcheck --error-exitcode=99 --trace-children=no \
  --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
  --track-origins=yes --num-callers=40 \
  --suppressions="$root/scripts/valgrind.supp" --gen-suppressions=all \
  --log-file="$log" \
  python -P -m pytest "${default_paths[@]}" "$@" || rc=$?
# The summary, and every error with its stack, when there is one.
grep -E '^==[0-9]+== (ERROR SUMMARY|   definitely lost|   indirectly lost)' "$log" >&2 || true
if [ "$rc" -eq 99 ]; then
  echo "FAILED: valgrind reported errors (suppression entries are given for each):" >&2
  cat "$log" >&2
fi
exit "$rc"
