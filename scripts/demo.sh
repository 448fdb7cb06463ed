#!/usr/bin/env bash
# Builds and installs velkor (the same install as scripts/test.sh), then runs
# demo/demo.py against it. Extra arguments go to the demo. VELKOR_PYTHON
# picks the interpreter (default python3.11; python3.12, python3.13 or
# python3.13t are found as velkor_python in scripts/pythons.sh says).
set -euo pipefail
source "$(dirname "$0")/env.sh"
install_velkor
# -P: neither the demo's folder nor the working directory goes on sys.path,
# so the installed package is what gets imported.
exec python -P "$root/demo/demo.py" "$@"
