#!/usr/bin/env bash
# Builds and installs velkor (the same install as scripts/test.sh), then runs
# demo/demo.py against it. Extra arguments go to the demo.
set -euo pipefail
source "$(dirname "$0")/env.sh"
install_velkor
# -P: neither the demo's folder nor the working directory goes on sys.path,
# so the installed package is what gets imported.
exec python -P "$root/demo/demo.py" "$@"
