#!/usr/bin/env bash
# Sets up everything the tests need on a fresh machine and runs them.
# Extra arguments go to pytest (for example: scripts/test.sh tests/frame -x).
set -euo pipefail
source "$(dirname "$0")/env.sh"
install_velkor
cd "$root"
# pytest (not `python -m pytest`) keeps the source tree off sys.path, so the
# tests import the installed package with its compiled modules.
exec pytest "$@"
