#!/usr/bin/env bash
# Sets up everything the tests need on a fresh machine and runs them: the
# whole suite in the main environment (requirements/main.lock), then, for
# each requirements/<name>.tests, the tests it names in the environment of
# requirements/<name>.lock (for example the last pydantic 1 release).
# Arguments go to pytest; one naming a test path (tests/...) restricts the
# run to the main environment. VELKOR_JUNIT_DIR, when set, receives one
# JUnit report per environment.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# run_env <name> <pytest args...>
run_env() {
  local name=$1
  shift
  (
    export VELKOR_ENV=$name
    source "$here/env.sh"
    install_velkor
    cd "$root"
    report=()
    [ -z "${VELKOR_JUNIT_DIR:-}" ] || report=("--junitxml=$VELKOR_JUNIT_DIR/$name.xml")
    # pytest (not `python -m pytest`) keeps the source tree off sys.path, so
    # the tests import the installed package with its compiled modules.
    exec pytest "${report[@]}" "$@"
  )
}

only_main=false
for arg in "$@"; do
  case $arg in tests | tests/* | ./tests*) only_main=true ;; esac
done

run_env main "$@"
$only_main && exit 0
for listing in "$here"/../requirements/*.tests; do
  [ -e "$listing" ] || continue
  name=$(basename "$listing" .tests)
  echo "== environment $name: $(grep -v '^#' "$listing" | xargs)"
  # shellcheck disable=SC2046  # the listing holds one pytest argument a word
  run_env "$name" $(grep -v '^#' "$listing") "$@"
done
