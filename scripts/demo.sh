#!/usr/bin/env bash
# The README's demo command: sets up what it needs on a fresh machine (Debian
# packages, nox and uv), then runs the nox session "demo": velkor built and
# installed into Python 3.11's main environment, and demo/demo.py on a local
# MLflow store. Arguments go to the demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/system-deps.sh"
source "$root/scripts/tools.sh"
cd "$root"
exec nox -s demo -- "$@"
