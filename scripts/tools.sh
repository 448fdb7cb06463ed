#!/usr/bin/env bash
# Sourced by the entry scripts: puts nox and uv (requirements/tools.lock) on
# PATH, from an environment made once per machine with pip (PyPI serves uv, so
# a fresh machine needs nothing else) and kept by the lock's content under
# /var/tmp/velkor-tools (VELKOR_TOOLS_ROOT). Needs python3.11
# (scripts/system-deps.sh installs it); inside a root of
# scripts/debian_root.sh, its python3.11 or else its python3.14 makes an
# environment of its own beside it, named after the root.
velkor_tools_lock=$(cd "$(dirname "${BASH_SOURCE[0]}")/../requirements" && pwd)/tools.lock
velkor_tools=${VELKOR_TOOLS_ROOT:-/var/tmp/velkor-tools}/$(sha256sum "$velkor_tools_lock" | cut -c1-16)
velkor_tools_python=python3.11
if [ -f /etc/velkor-debian-root ]; then
  # The marker names the root; one made before the roots had names is empty.
  velkor_root=$(cat /etc/velkor-debian-root)
  velkor_tools+=-${velkor_root:-debian-sid}
  command -v python3.11 >/dev/null || velkor_tools_python=python3.14
fi
if [ ! -f "$velkor_tools/.complete" ]; then
  mkdir -p "$(dirname "$velkor_tools")"
  (
    exec {fd}>"$velkor_tools.lock"
    flock "$fd"
    if [ ! -f "$velkor_tools/.complete" ]; then
      echo "== installing nox and uv into $velkor_tools" >&2
      rm -rf "$velkor_tools"
      log=$(mktemp)
      if ! { "$velkor_tools_python" -m venv "$velkor_tools" &&
        "$velkor_tools/bin/pip" install -q -r "$velkor_tools_lock"; } >"$log" 2>&1; then
        cat "$log" >&2
        exit 1
      fi
      rm -f "$log"
      touch "$velkor_tools/.complete"
    fi
  )
fi
export PATH="$velkor_tools/bin:$PATH"
# uv finds no interpreter of its own making, nor downloads one.
export UV_PYTHON_DOWNLOADS=never
# nox asks each interpreter about itself and gives up after 15 s: on two busy
# cores, or under emulation, a free-threaded 3.13's start-up took longer.
# A guard against a hang only.
export PY_DISCOVERY_TIMEOUT=${PY_DISCOVERY_TIMEOUT:-600}
