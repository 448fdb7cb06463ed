#!/usr/bin/env bash
# Sets up everything the tests need on a fresh machine and runs them, on every
# supported Python version whose interpreter is found (scripts/pythons.sh):
# for each version, the whole suite in its main environment
# (requirements/main.lock for 3.11, requirements/main.py3XX.lock for 3.XX),
# then, for each requirements/<name>.tests with a lock of that version, the
# tests it names in that environment (for example the last pydantic 1
# release). Arguments go to pytest; one naming a test path (tests/...)
# restricts the run to the main environments.
#   VELKOR_PYTHONS    the versions to run (default: "3.11 3.12 3.13 3.13t");
#                     3.13 and 3.13t are built into the cache first when it
#                     lacks them (scripts/build_python.sh), others without an
#                     interpreter are reported and left out
#   VELKOR_PYTHON     one interpreter (name or path) instead
#   VELKOR_S3_SERVER_PYTHON  the interpreter of the tests' S3 server
#                     (tests/s3server.py); for free-threaded versions, whose
#                     environments cannot hold moto, it defaults to the 3.11
#                     environment of requirements/s3server.lock
#   VELKOR_JUNIT_DIR  when set, receives one JUnit report per environment and
#                     version (<name>-py<version>.xml)
# Every environment runs even when an earlier one failed; the exit code is
# the first failing run's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/pythons.sh"
# Before looking for interpreters: a fresh Debian machine gets python3.11 here.
"$here/system-deps.sh"

# s3_server_python: makes (or reuses) the 3.11 environment of
# requirements/s3server.lock, without velkor, and prints its interpreter.
s3_server_python() {
  (
    unset VELKOR_PYTHON VELKOR_VENV_FLAVOUR
    export VELKOR_ENV=s3server
    source "$here/env.sh" >&2
    echo "$VIRTUAL_ENV/bin/python"
  )
}

# run_env <name> <version> <interpreter or ""> <pytest args...>
run_env() {
  local name=$1 version=$2 interpreter=$3
  shift 3
  (
    set -e
    export VELKOR_ENV=$name
    [ -z "$interpreter" ] || export VELKOR_PYTHON=$interpreter
    source "$here/env.sh"
    install_velkor
    cd "$root"
    report=()
    [ -z "${VELKOR_JUNIT_DIR:-}" ] || report=("--junitxml=$VELKOR_JUNIT_DIR/$name-py$version.xml")
    # pytest (not `python -m pytest`) keeps the source tree off sys.path, so
    # the tests import the installed package with its compiled modules.
    exec pytest "${report[@]}" "$@"
  )
}

only_main=false
for arg in "$@"; do
  case $arg in tests | tests/* | ./tests*) only_main=true ;; esac
done

# The interpreters to run: "<version> <VELKOR_PYTHON>" a line. 3.11 keeps the
# default interpreter (VELKOR_PYTHON unset), which its environments' keys and
# build folders were made with; the others are named, which gives each
# version a build folder of its own.
runs=()
missing=()
if [ -n "${VELKOR_PYTHON:-}" ]; then
  [[ ! $VELKOR_PYTHON =~ ^python(3\.[0-9]+t?)$ ]] || velkor_ensure_python "${BASH_REMATCH[1]}"
  python=$(velkor_python "$VELKOR_PYTHON") || {
    echo "error: no interpreter $VELKOR_PYTHON runs here" >&2
    exit 1
  }
  runs=("$(velkor_python_version "$python") $VELKOR_PYTHON")
else
  for version in ${VELKOR_PYTHONS:-${velkor_versions[*]}}; do
    version=${version//,/}
    velkor_ensure_python "$version"
    if ! velkor_python "python$version" >/dev/null; then
      missing+=("$version")
    elif [ "$version" = 3.11 ]; then
      runs+=("3.11 ")
    else
      runs+=("$version python$version")
    fi
  done
fi
echo "== Python versions: ${runs[*]%% *}${missing[*]:+; not found: ${missing[*]}}" >&2
[ ${#runs[@]} -gt 0 ] || { echo "error: no supported Python interpreter found" >&2; exit 1; }

rc=0
results=()
# run_and_note <label> <command...>: runs it, notes the outcome.
run_and_note() {
  local label=$1 code
  shift
  # Not `"$@" || code=$?`: that would turn off set -e inside the run too.
  set +e
  "$@"
  code=$?
  set -e
  if [ "$code" -eq 0 ]; then results+=("passed: $label"); else results+=("FAILED (exit code $code): $label"); fi
  [ "$rc" -ne 0 ] || rc=$code
}

for entry in "${runs[@]}"; do
  version=${entry%% *}
  interpreter=${entry#* }
  if velkor_free_threaded "$version" && [ -z "${VELKOR_S3_SERVER_PYTHON:-}" ]; then
    echo "== the S3 server's environment (Python 3.11, requirements/s3server.lock)" >&2
    VELKOR_S3_SERVER_PYTHON=$(s3_server_python)
    export VELKOR_S3_SERVER_PYTHON
  fi
  echo "== Python $version: environment main" >&2
  run_and_note "Python $version, main" run_env main "$version" "$interpreter" "$@"
  $only_main && continue
  for listing in "$here"/../requirements/*.tests; do
    [ -e "$listing" ] || continue
    name=$(basename "$listing" .tests)
    [ -f "$(velkor_lock "$name" "$version")" ] || continue
    echo "== Python $version: environment $name: $(grep -v '^#' "$listing" | xargs)" >&2
    # shellcheck disable=SC2046  # the listing holds one pytest argument a word
    run_and_note "Python $version, $name" run_env "$name" "$version" "$interpreter" $(grep -v '^#' "$listing") "$@"
  done
done

echo "== Python versions run: ${runs[*]%% *}${missing[*]:+; not found: ${missing[*]}}" >&2
printf '== %s\n' "${results[@]}" >&2
exit "$rc"
