#!/usr/bin/env bash
# Installs the Debian packages the build needs, only when something is
# missing (one quiet `apt-get update` then). Costs a few milliseconds when all
# is there. Run by the entry scripts and the nox sessions. Extra needs by argument: `sanitize` (the sanitizer
# runtimes), `bench` (valgrind), `memcheck` (valgrind and Debian's
# python3.11), `format` (clang-format), `refcount` (Debian's debug
# interpreter python3.11d, with its headers), `fuzz` (clang 19, for the
# coverage-instrumented build of scripts/fuzz.sh), `cpython-build` (what
# scripts/build_python.sh compiles CPython with), `debian-root` (debootstrap,
# which makes the roots of scripts/debian_root.sh), `aarch64` (qemu-user and
# its binfmt_misc registration, which run the aarch64 roots' programs, and the
# cross compiler scripts/build_python.sh builds aarch64 interpreters with).
set -euo pipefail
# Inside the Debian unstable root, its own list (scripts/debian_root.sh) holds
# what its sessions need.
[ ! -f /etc/velkor-debian-root ] || exit 0
need=()

if ! command -v python3.11 >/dev/null; then
  need+=(python3.11 python3.11-venv python3.11-dev)
else
  python3.11 -c 'import ensurepip, venv' 2>/dev/null || need+=(python3.11-venv)
  python3.11 -c 'import os, sysconfig
raise SystemExit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' ||
    need+=(python3.11-dev)
fi
command -v g++ >/dev/null || need+=(g++)
command -v flock >/dev/null || need+=(util-linux)
# The SQL tests start a private PostgreSQL server.
ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 || need+=(postgresql)
# Plain psycopg (free-threaded Python has no psycopg-binary) loads libpq.
ldconfig -p | grep -q 'libpq\.so\.5 ' || need+=(libpq5)

for extra in "$@"; do
  case $extra in
    sanitize)
      for lib in libasan.so libubsan.so; do
        command -v g++ >/dev/null && [ -e "$(g++ -print-file-name=$lib)" ] || need+=(g++ libgcc-12-dev)
      done ;;
    bench) command -v valgrind >/dev/null || need+=(valgrind) ;;
    memcheck)  # valgrind, and Debian's own python3.11 with venv and headers
      command -v valgrind >/dev/null || need+=(valgrind)
      /usr/bin/python3.11 -c 'import ensurepip, venv' 2>/dev/null || need+=(python3.11 python3.11-venv)
      [ -e /usr/include/python3.11/Python.h ] || need+=(python3.11-dev) ;;
    refcount)
      command -v python3.11d >/dev/null || need+=(python3.11-dbg)
      [ -e /usr/include/python3.11d/Python.h ] || need+=(libpython3.11-dbg)
      python3.11d -c 'import ensurepip, venv' 2>/dev/null || need+=(python3.11-venv) ;;
    format) command -v clang-format >/dev/null || need+=(clang-format) ;;
    cpython-build)  # what scripts/build_python.sh compiles CPython with
      for pkg in make curl xz-utils pkg-config libssl-dev libffi-dev zlib1g-dev libbz2-dev liblzma-dev \
        libsqlite3-dev libreadline-dev libncurses-dev uuid-dev libgdbm-dev; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || need+=("$pkg")
      done
      [ -e "$(g++ -print-file-name=libtsan.so)" ] || need+=(libgcc-12-dev) ;;
    debian-root) command -v debootstrap >/dev/null || need+=(debootstrap) ;;
    aarch64)
      command -v qemu-aarch64-static >/dev/null || need+=(qemu-user-static)
      command -v update-binfmts >/dev/null || need+=(binfmt-support)
      command -v aarch64-linux-gnu-g++ >/dev/null || need+=(g++-aarch64-linux-gnu) ;;
    fuzz) command -v clang++-19 >/dev/null || need+=(clang-19) ;;
    *) echo "system-deps.sh: unknown need '$extra'" >&2; exit 2 ;;
  esac
done

if [ ${#need[@]} -gt 0 ]; then
  mapfile -t need < <(printf '%s\n' "${need[@]}" | sort -u)
  echo "== installing Debian packages: ${need[*]}" >&2
  if [ "$(id -u)" -ne 0 ]; then
    echo "error: missing ${need[*]}; install them as root (apt-get install ${need[*]})" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # .ci/run starts interpreter builds and the Debian root in the background
  # beside the sessions, and each may install packages: one apt-get at a
  # time (our lock), and any other apt-get is waited for (dpkg's own lock).
  # Installing what another run has just installed costs nothing.
  if command -v flock >/dev/null; then
    exec {apt_lock}>/var/lock/velkor-system-deps.lock
    flock "$apt_lock"
  fi
  wait_lock=(-o DPkg::Lock::Timeout=900)
  log=$(mktemp)
  if ! { apt-get "${wait_lock[@]}" update -qq &&
    apt-get "${wait_lock[@]}" install -y -qq --no-install-recommends "${need[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
fi
