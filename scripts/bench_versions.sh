#!/usr/bin/env bash
# Runs one benchmark of bench/ (scripts/bench.sh) on every supported Python
# version in turn, in one run, each against its own main environment, and
# prints the reports one after the other under a heading per version. Each
# report is also kept in build/bench/<benchmark>-py<version>.txt.
#   scripts/bench_versions.sh [call_overhead|sqlforge|modelshim|import_time|artifact_size] [arguments]
#   VELKOR_PYTHONS   the versions (default: "3.11 3.12 3.13 3.13t")
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/pythons.sh"
bench=${1:-call_overhead}
[ $# -eq 0 ] || shift
out="$here/../build/bench"
mkdir -p "$out"
status=0
for version in ${VELKOR_PYTHONS:-${velkor_versions[*]}}; do
  echo "==================== Python $version: $bench"
  # 3.11 keeps the default interpreter, as scripts/test.sh does, so that it
  # reuses the environment and build folder the tests made.
  interpreter=""
  [ "$version" = 3.11 ] || interpreter=python$version
  if VELKOR_PYTHON=$interpreter "$here/bench.sh" "$bench" "$@" 2>&1 | tee "$out/$bench-py$version.txt"; then
    :
  else
    status=1
  fi
done
exit $status
