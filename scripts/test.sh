#!/usr/bin/env bash
# The README's test command: sets up what the tests need on a fresh machine
# (Debian packages, nox and uv, the interpreters built from source that the
# machine lacks) and runs the suite on every supported Python in each of its
# environments: the nox sessions tagged "suite" (tests-3.X, pydantic1-3.X,
# mlflow2-3.X; CONTRIBUTING.md has the table). Arguments go to pytest; one
# naming a test path (tests/...) restricts the run to the main environments.
#   VELKOR_PYTHONS    the versions to run (default: "3.11 3.12 3.13 3.13t 3.14
#                     3.15"; 3.14 and 3.15 run inside the Debian unstable
#                     root of scripts/debian_root.sh, made when missing;
#                     3.X-aarch64, for 3.11, 3.13, 3.13t, 3.14 and 3.15, runs
#                     the whole suite for aarch64 under emulation, in an
#                     aarch64 root)
#   VELKOR_SESSIONS   nox sessions to run instead (any of `nox -l`; .ci/run
#                     gives each of its sessions here)
#   VELKOR_JUNIT_DIR  receives one JUnit report per run (default: a folder of
#                     its own), read by the closing summary
# Every session runs even when an earlier one failed; the exit code says
# whether any did.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/system-deps.sh"
source "$root/scripts/tools.sh"
versions=${VELKOR_PYTHONS:-3.11 3.12 3.13 3.13t 3.14 3.15}
versions=${versions//,/ }
if [ -n "${VELKOR_SESSIONS:-}" ]; then
  read -r -a run <<<"$VELKOR_SESSIONS"
  # The interpreters they need: the version a name ends in (with its
  # platform), tsan's own.
  versions=$(printf '%s\n' "${run[@]}" |
    sed -nE 's/^tsan$/3.13t-tsan/p; s/^.*-(3\.[0-9]+t?(-aarch64)?)$/\1/p')
fi
# shellcheck disable=SC2086  # one version a word
python3.11 "$root/scripts/pythons.py" ensure $versions
cd "$root"

if [ -z "${VELKOR_SESSIONS:-}" ]; then
  only_main=false
  for arg in "$@"; do
    case $arg in tests | tests/* | ./tests*) only_main=true ;; esac
  done
  # Sessions of a version without a lock of an environment do not exist: ask
  # nox for the suite sessions it has.
  mapfile -t known < <(nox -l --json -t suite aarch64 2>/dev/null |
    python3.11 -c 'import json, sys; print("\n".join(s["session"] for s in json.load(sys.stdin)))')
  run=()
  for version in $versions; do
    for name in tests pydantic1 mlflow2; do
      [ "$name" = tests ] || ! $only_main || continue
      printf '%s\n' "${known[@]}" | grep -qxF "$name-$version" && run+=("$name-$version")
    done
  done
fi
export VELKOR_JUNIT_DIR=${VELKOR_JUNIT_DIR:-$(mktemp -d)}
started=$(date +%s)
rc=0
nox -s "${run[@]}" -- "$@" || rc=$?
# The pytest result of each run this call made.
python3.11 "$root/scripts/summary.py" "$VELKOR_JUNIT_DIR" --since "$started"
exit "$rc"
