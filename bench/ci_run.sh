#!/usr/bin/env bash
# Times `.ci/run` of a clean clone of this checkout's HEAD, as CI runs it, on
# the machine CI may get (bench/README.md, "CI", has the figures):
#   bench/ci_run.sh [--cores N | --cpus LIST] [--hog] [--fresh DIR] [LOG]
#   --cores N    held to the first N cores (taskset), so that nproc says N
#   --cpus LIST  held to those cores (taskset -c LIST: "2-14"), beside
#                another run held to the others
#   --hog        beside a CPU hog: a busy loop on every core but two (of the
#                cores the run may use), each ended by its process id when
#                the run ends and bounded by CI's budget in any case
#   --fresh DIR  with every cache of the project's under DIR (interpreters,
#                Debian roots, tools, environments, builds, uv's caches), so
#                that nothing made before is reused; DIR is left for a rerun
#   LOG          the run's output, each line timed (default: a new file in /tmp)
# Prints the summary's closing lines and exits with the run's exit code.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cpus=0-$(($(nproc) - 1)) hog=false fresh= log=
while [ $# -gt 0 ]; do
  case $1 in
    --cores) cpus=0-$(($2 - 1)); shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --hog) hog=true; shift ;;
    --fresh) fresh=$2; shift 2 ;;
    -*) sed -n '2,/^set -euo/p' "$0" | sed '$d' >&2; exit 2 ;;
    *) log=$1; shift ;;
  esac
done
log=${log:-$(mktemp /tmp/ci-run.XXXXXX.log)}
clone=$(mktemp -d /tmp/ci-clone.XXXXXX)
git clone --quiet "$here" "$clone"

if [ -n "$fresh" ]; then
  mkdir -p "$fresh"
  export VELKOR_PYTHONS_ROOT=$fresh/pythons VELKOR_TOOLS_ROOT=$fresh/tools \
    VELKOR_NOX_ENVS=$fresh/nox VELKOR_BUILDS=$fresh/builds UV_CACHE_DIR=$fresh/uv \
    VELKOR_ROOT_UV_CACHE=$fresh/uv-root
fi

pin=(taskset -c "$cpus")
cores=$("${pin[@]}" nproc)
hogs=()
stop_hogs() {
  [ ${#hogs[@]} -eq 0 ] || kill "${hogs[@]}" 2>/dev/null || true
}
trap stop_hogs EXIT
if $hog; then
  for _ in $(seq 3 "$cores"); do
    "${pin[@]}" timeout "${VELKOR_CI_BUDGET_SECONDS:-5400}" sh -c 'while :; do :; done' &
    hogs+=("$!")
  done
fi

echo "log: $log; ${cores} cores$($hog && echo ", ${#hogs[@]} hogs")${fresh:+, fresh caches in $fresh}"
rc=0
(cd "$clone" && CI=true "${pin[@]}" bash .ci/run </dev/null 2>&1) |
  while IFS= read -r line; do printf '%(%H:%M:%S)T %s\n' -1 "$line"; done >"$log" || rc=$?
stop_hogs
rm -rf "$clone"
sed -n '/= Summary /,$p' "$log" | grep -E 'passed in|FAILED|skipped|total ' || tail -n 20 "$log"
exit "$rc"
