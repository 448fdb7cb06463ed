#!/usr/bin/env bash
# Builds and installs velkor (the same install as scripts/test.sh), then runs
# bench/call_overhead.py against it. Extra arguments go to the benchmark.
set -euo pipefail
"$(dirname "$0")/system-deps.sh" bench  # valgrind, for instruction counts
source "$(dirname "$0")/env.sh"
install_velkor
# Run by path, a script has its own folder (bench/) first on sys.path, never
# the working directory, so the source tree cannot shadow the installed
# package; the caller's working directory is kept for relative output paths.
# scripts/bench.sh [call_overhead|sqlforge|modelshim|artifact_size] [arguments]
bench=call_overhead
if [ $# -gt 0 ] && [ -f "$root/bench/$1.py" ]; then
  bench=$1
  shift
fi
exec python "$root/bench/$bench.py" "$@"
