#!/usr/bin/env bash
# The README's test command: sets up what the tests need on a fresh machine
# (Debian packages, nox and uv, the interpreters built from source that the
# machine lacks) and runs the suite on every supported Python in each of its
# environments: the nox sessions tagged "suite" (tests-3.X, pydantic1-3.X,
# mlflow2-3.X; CONTRIBUTING.md has the table). Arguments go to pytest; one
# naming a test path (tests/...) restricts the run to the main environments.
#   VELKOR_PYTHONS    the versions to run (default: "3.11 3.12 3.13 3.13t")
#   VELKOR_JUNIT_DIR  receives one JUnit report per run (default: a folder of
#                     its own), read by the closing summary
# Every session runs even when an earlier one failed; the exit code says
# whether any did.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/system-deps.sh"
source "$root/scripts/tools.sh"
versions=${VELKOR_PYTHONS:-3.11 3.12 3.13 3.13t}
versions=${versions//,/ }
# shellcheck disable=SC2086  # one version a word
python3.11 "$root/scripts/pythons.py" ensure $versions

only_main=false
for arg in "$@"; do
  case $arg in tests | tests/* | ./tests*) only_main=true ;; esac
done
sessions=()
for version in $versions; do
  for name in tests pydantic1 mlflow2; do
    [ "$name" = tests ] || ! $only_main || continue
    sessions+=("$name-$version")
  done
done
export VELKOR_JUNIT_DIR=${VELKOR_JUNIT_DIR:-$(mktemp -d)}
rc=0
cd "$root"
# Sessions of a version without a lock of that environment do not exist:
# ask nox for the ones it has.
mapfile -t known < <(nox -l --json -t suite 2>/dev/null | python3.11 -c 'import json, sys; print("\n".join(s["session"] for s in json.load(sys.stdin)))')
run=()
for session in "${sessions[@]}"; do
  printf '%s\n' "${known[@]}" | grep -qxF "$session" && run+=("$session")
done
nox -s "${run[@]}" -- "$@" || rc=$?
python3.11 "$root/scripts/summary.py" "$VELKOR_JUNIT_DIR"
exit "$rc"
