#!/usr/bin/env bash
# The Debian unstable root that holds CPython 3.14 and 3.15: Debian's own
# builds of them need unstable's C library, newer than this machine's, so
# they run in a root of their own, made once per machine with debootstrap in
# the interpreter cache (scripts/pythons.py builds it when a session of those
# versions needs it).
#   scripts/debian_root.sh build        makes the root when missing, and
#                                       installs what a finished one lacks
#   scripts/debian_root.sh run CMD...   runs CMD inside it, in this folder,
#                                       with nox and uv on PATH
#   scripts/debian_root.sh versions     prints the interpreters it holds
# A run has a mount namespace of its own (unshare), so its mounts end with
# it. Inside, the clone, /tmp and /var/tmp (interpreters, environments,
# builds, tools) are the host's, at the same paths: environments, wheels
# and reports work unchanged; servers on loopback are shared, since the
# root shares the machine's network.
#   VELKOR_PYTHONS_ROOT    the cache folder (default /var/tmp/velkor-pythons);
#                          the root is <cache>/debian-sid
#   VELKOR_DEBIAN_MIRROR   the Debian mirror (default: this machine's, from
#                          its apt sources)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
clone=$(dirname "$here")
cache=${VELKOR_PYTHONS_ROOT:-/var/tmp/velkor-pythons}
root=$cache/debian-sid
# Tells scripts/pythons.py (and these scripts) that they run inside.
marker=/etc/velkor-debian-root
# The interpreters, what builds velkor, PostgreSQL for the SQL tests (they
# start their own server) and valgrind for the benchmarks.
packages=(python3.14 python3.14-dev python3.14-venv python3.15 python3.15-dev python3.15-venv
  g++ make ca-certificates postgresql valgrind)

mirror() {
  if [ -n "${VELKOR_DEBIAN_MIRROR:-}" ]; then
    echo "$VELKOR_DEBIAN_MIRROR"
    return
  fi
  # deb822 ("URIs: ...") or one-line ("deb URI suite ...") sources: the first
  # mirror of Debian itself, not its security archive.
  local found
  found=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.sources \
    /etc/apt/sources.list.d/*.list 2>/dev/null |
    sed -nE 's/^URIs:[[:space:]]*([^[:space:]]+).*/\1/p; s/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+).*/\2/p' |
    grep -E '/debian/?$' | head -n1 || true)
  echo "${found:-http://deb.debian.org/debian}"
}

# enter MOUNTS... -- VARIABLES... -- CMD...: CMD inside the root with only
# VARIABLES (NAME=value) set beside PATH and HOME, and the host's folders and
# files MOUNTS at their own paths.
enter() {
  unshare --mount --propagation private /bin/bash -s "$root" "$@" <<'INSIDE'
set -e
root=$1
shift
for fs in proc sys dev; do mount --rbind "/$fs" "$root/$fs"; done
while [ "$1" != -- ]; do
  if [ -d "$1" ]; then
    mkdir -p "$root$1"
  else
    mkdir -p "$root$(dirname "$1")"
    [ -e "$root$1" ] || : >"$root$1"
  fi
  mount --bind "$1" "$root$1"
  shift
done
shift
vars=()
while [ "$1" != -- ]; do
  vars+=("$1")
  shift
done
shift
exec chroot "$root" /usr/bin/env -i "${vars[@]}" \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"
INSIDE
}

# in_root CMD...: CMD inside the root as it is, with the host's resolver (no
# clone, no caches).
in_root() { enter /etc/resolv.conf -- LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive -- "$@"; }

missing_packages() {
  local pkg
  for pkg in "${packages[@]}"; do
    in_root dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || echo "$pkg"
  done
}

build() {
  mkdir -p "$cache"
  exec {lock_fd}>"$root.lock"
  flock "$lock_fd"
  if [ -f "$root/.complete" ]; then
    local need
    mapfile -t need < <(missing_packages)
    if [ ${#need[@]} -gt 0 ]; then
      echo "== installing into the Debian unstable root: ${need[*]}" >&2
      in_root apt-get update -qq >&2
      in_root apt-get install -y -qq --no-install-recommends "${need[@]}" >&2
    fi
    return 0
  fi
  "$here/system-deps.sh" debian-root
  local started=$SECONDS log
  log=$(mktemp)
  echo "== making the Debian unstable root $root (debootstrap from $(mirror)); log: $log" >&2
  rm -rf "$root"
  if ! (
    set -e
    debootstrap --variant=minbase sid "$root" "$(mirror)"
    touch "$root$marker"
    # Packages start no services here, and PostgreSQL makes no cluster of
    # its own: the tests make theirs.
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod +x "$root/usr/sbin/policy-rc.d"
    mkdir -p "$root/etc/postgresql-common"
    echo "create_main_cluster = false" >"$root/etc/postgresql-common/createcluster.conf"
    in_root apt-get install -y -qq --no-install-recommends "${packages[@]}"
  ) >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "error: making the Debian unstable root failed; log: $log" >&2
    return 1
  fi
  rm -f "$log"
  touch "$root/.complete"
  echo "== Debian unstable root made in $((SECONDS - started))s: $(versions | paste -sd ' ')" >&2
}

versions() {
  local v
  for v in 3.14 3.15; do in_root "/usr/bin/python$v" -VV | head -n1; done
}

# run CMD...: CMD inside the root, in this folder, with the clone, /tmp and
# /var/tmp mounted at their own paths, the host's resolver and CA bundle
# (the package registries are reached through them), and the caller's
# environment but for what names the host's programs and files (PATH, HOME,
# pip's find-links).
run() {
  [ -f "$root/.complete" ] || build
  local mounts=(/tmp /var/tmp) vars=() name file
  for file in /etc/resolv.conf /etc/ssl/certs/ca-certificates.crt; do
    [ ! -f "$file" ] || mounts+=("$file")
  done
  case $clone/ in /tmp/* | /var/tmp/*) ;; *) mounts+=("$clone") ;; esac
  while IFS= read -r name; do
    case $name in
      PATH | HOME | PWD | OLDPWD | SHLVL | _ | PIP_FIND_LINKS | PYENV* | LD_PRELOAD | VIRTUAL_ENV) ;;
      *) vars+=("$name=${!name}") ;;
    esac
  done < <(compgen -e)
  enter "${mounts[@]}" -- "${vars[@]}" -- /bin/bash "$clone/scripts/debian_root.sh" inside "$PWD" "$@"
}

# inside CWD CMD...: the root's side of run.
inside() {
  cd "$1"
  shift
  # uv's cache beside the environments it fills, on the same mount, so that
  # it links files into them rather than copying.
  export UV_CACHE_DIR=${VELKOR_ROOT_UV_CACHE:-/var/tmp/velkor-uv-debian-sid}
  # shellcheck source=scripts/tools.sh
  source "$here/tools.sh"
  exec "$@"
}

case ${1:-} in
  build) build ;;
  run) shift; run "$@" ;;
  inside) shift; inside "$@" ;;
  versions) versions ;;
  *) sed -n '2,20p' "$0" >&2; exit 2 ;;
esac
