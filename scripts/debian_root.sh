#!/usr/bin/env bash
# The Debian roots that hold the interpreters this machine's own C library
# or processor cannot run, each made once per machine with debootstrap in the
# interpreter cache (scripts/pythons.py builds the one a session needs):
#   debian-sid             Debian unstable, x86_64: CPython 3.14 and 3.15,
#                          whose builds need unstable's C library (the default)
#   debian-bookworm-arm64  Debian 12, aarch64, run under emulation: 3.11, and
#                          the sysroot that 3.13 and 3.13t for aarch64 are
#                          built against (scripts/build_python.sh)
#   debian-sid-arm64       Debian unstable, aarch64, under emulation: 3.14, 3.15
#   scripts/debian_root.sh [--root NAME] build       makes the root when
#                                        missing, and installs what a finished
#                                        one lacks
#   scripts/debian_root.sh [--root NAME] run CMD...  runs CMD inside it, in this
#                                        folder, with nox and uv on PATH
#   scripts/debian_root.sh [--root NAME] versions    prints its interpreters
# A run has a mount namespace of its own (unshare), so its mounts end with
# it. Inside, the clone, /tmp and /var/tmp (interpreters, environments,
# builds, tools) are the host's, at the same paths: environments, wheels
# and reports work unchanged; servers on loopback are shared, since the
# root shares the machine's network. An aarch64 root's programs run through
# qemu-user, which the kernel starts for every aarch64 binary (binfmt_misc;
# registered here when missing, since a new machine has no registration).
#   VELKOR_PYTHONS_ROOT    the cache folder (default /var/tmp/velkor-pythons);
#                          a root is <cache>/NAME
#   VELKOR_DEBIAN_MIRROR   the Debian mirror (default: this machine's, from
#                          its apt sources)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
clone=$(dirname "$here")
cache=${VELKOR_PYTHONS_ROOT:-/var/tmp/velkor-pythons}
root_name=debian-sid
if [ "${1:-}" = --root ]; then
  root_name=$2
  shift 2
fi
# Each root: its suite, its architecture, the interpreters it holds, and
# its packages: the interpreters, what builds velkor, PostgreSQL for the SQL
# tests (they start their own server), libpq for plain psycopg (3.13t).
common=(g++ make ca-certificates postgresql libpq5)
case $root_name in
  debian-sid)
    suite=sid arch=amd64 pythons=(3.14 3.15)
    packages=(python3.14 python3.14-dev python3.14-venv python3.15 python3.15-dev python3.15-venv
      "${common[@]}" valgrind) ;;  # valgrind: the benchmarks
  debian-bookworm-arm64)
    # With the libraries scripts/build_python.sh builds 3.13 against.
    suite=bookworm arch=arm64 pythons=(3.11)
    packages=(python3.11 python3.11-dev python3.11-venv "${common[@]}"
      libssl-dev libffi-dev zlib1g-dev libbz2-dev liblzma-dev libsqlite3-dev libreadline-dev
      libncurses-dev uuid-dev libgdbm-dev) ;;
  debian-sid-arm64)
    suite=sid arch=arm64 pythons=(3.14 3.15)
    packages=(python3.14 python3.14-dev python3.14-venv python3.15 python3.15-dev python3.15-venv
      "${common[@]}") ;;
  *) echo "error: unknown root '$root_name' (known: debian-sid debian-bookworm-arm64 debian-sid-arm64)" >&2; exit 2 ;;
esac
root=$cache/$root_name
# Tells scripts/pythons.py (and these scripts) that they run inside, and in
# which root.
marker=/etc/velkor-debian-root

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
# What an aarch64 kernel would show there (see cpuinfo).
[ ! -f "$root/etc/velkor-cpuinfo" ] || mount --bind "$root/etc/velkor-cpuinfo" "$root/proc/cpuinfo"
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

# The CPU qemu emulates for an aarch64 root: a Neoverse N1 (Armv8.2, as the
# ARM cloud instances have). qemu's default has SVE, which it emulates an
# element at a time, and Debian unstable's C library takes its SVE string
# functions then: its GCC took five times the CPU time to compile velkor.
qemu_cpu=()
[ "$arch" = amd64 ] || qemu_cpu=("QEMU_CPU=${QEMU_CPU:-neoverse-n1}")
[ ${#qemu_cpu[@]} -eq 0 ] || export "${qemu_cpu[@]}"

# in_root CMD...: CMD inside the root as it is, with the host's resolver (no
# clone, no caches).
in_root() { enter /etc/resolv.conf -- LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "${qemu_cpu[@]}" -- "$@"; }

# emulation: an aarch64 root's programs run through qemu-user, which the
# kernel starts for them once binfmt_misc has it registered (with flag F, so
# nothing of qemu's is needed inside the root). The registration is the
# kernel's: a new machine (or a restart) has none.
emulation() {
  [ "$arch" != amd64 ] || return 0
  local entry=/proc/sys/fs/binfmt_misc/qemu-aarch64
  [ "$(head -n1 "$entry" 2>/dev/null)" != enabled ] || return 0
  "$here/system-deps.sh" aarch64
  # One registration at a time: a second one at once fails ("File exists").
  exec {binfmt_fd}>/var/lock/velkor-binfmt.lock
  flock "$binfmt_fd"
  mountpoint -q /proc/sys/fs/binfmt_misc || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  [ "$(head -n1 "$entry" 2>/dev/null)" = enabled ] || update-binfmts --enable qemu-aarch64 >&2
  exec {binfmt_fd}>&-
  if [ "$(head -n1 "$entry" 2>/dev/null)" != enabled ]; then
    echo "error: qemu-aarch64 is not registered with binfmt_misc ($entry)" >&2
    return 1
  fi
}

# cpuinfo: an aarch64 root's /proc/cpuinfo, as an aarch64 kernel writes it
# for the CPU qemu emulates (a Neoverse N1, one entry per core here).
# qemu-user shows the host's, whose x86 entries crash libraries that read it
# to choose their kernels (ONNX Runtime's import dies with SIGSEGV).
cpuinfo() {
  [ "$arch" != amd64 ] || return 0
  local file=$root/etc/velkor-cpuinfo cores i
  cores=$(nproc --all)
  [ "$(grep -c '^processor' "$file" 2>/dev/null)" != "$cores" ] || return 0
  for ((i = 0; i < cores; i++)); do
    printf 'processor\t: %d\nBogoMIPS\t: 50.00\n' "$i"
    printf 'Features\t: fp asimd evtstrm aes pmull sha1 sha2 crc32 atomics fphp asimdhp cpuid'
    printf ' asimdrdm lrcpc dcpop asimddp ssbs\n'
    printf 'CPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x3\nCPU part\t: 0xd0c\n'
    printf 'CPU revision\t: 1\n\n'
  done >"$file.$$"
  mv "$file.$$" "$file"
}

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
  emulation
  if [ -f "$root/.complete" ]; then
    local need
    mapfile -t need < <(missing_packages)
    if [ ${#need[@]} -gt 0 ]; then
      echo "== installing into the Debian root $root_name: ${need[*]}" >&2
      in_root apt-get update -qq >&2
      in_root apt-get install -y -qq --no-install-recommends "${need[@]}" >&2
    fi
    return 0
  fi
  "$here/system-deps.sh" debian-root
  local started=$SECONDS log
  log=$(mktemp)
  echo "== making the Debian root $root ($suite, $arch; debootstrap from $(mirror)); log: $log" >&2
  rm -rf "$root"
  # The steps in a subshell that stops at the first failing one: not inside
  # an `if` or beside `||`, which would switch `set -e` off in it.
  local rc=0
  set +e
  (
    set -e
    debootstrap --variant=minbase --arch="$arch" "$suite" "$root" "$(mirror)"
    echo "$root_name" >"$root$marker"
    # Packages start no services here, and PostgreSQL makes no cluster of
    # its own: the tests make theirs.
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod +x "$root/usr/sbin/policy-rc.d"
    mkdir -p "$root/etc/postgresql-common"
    echo "create_main_cluster = false" >"$root/etc/postgresql-common/createcluster.conf"
    in_root apt-get install -y -qq --no-install-recommends "${packages[@]}"
  ) >"$log" 2>&1
  rc=$?
  set -e
  if [ "$rc" -ne 0 ]; then
    tail -n 40 "$log" >&2
    echo "error: making the Debian root $root_name failed; log: $log" >&2
    return 1
  fi
  rm -f "$log"
  touch "$root/.complete"
  echo "== Debian root $root_name made in $((SECONDS - started))s: $(versions | paste -sd ' ')" >&2
}

versions() {
  local v
  emulation
  for v in "${pythons[@]}"; do in_root "/usr/bin/python$v" -VV | head -n1; done
}

# run CMD...: CMD inside the root, in this folder, with the clone, /tmp and
# /var/tmp mounted at their own paths, the host's resolver and CA bundle
# (the package registries are reached through them), and the caller's
# environment but for what names the host's programs and files (PATH, HOME,
# pip's find-links).
run() {
  # Not `|| build`: `set -e` would be off inside build's steps.
  if [ ! -f "$root/.complete" ]; then build; fi
  emulation
  cpuinfo
  local mounts=(/tmp /var/tmp) vars=() name file
  for file in /etc/resolv.conf /etc/ssl/certs/ca-certificates.crt; do
    [ ! -f "$file" ] || mounts+=("$file")
  done
  case $clone/ in /tmp/* | /var/tmp/*) ;; *) mounts+=("$clone") ;; esac
  # An aarch64 root gets this machine's cross GCC and binutils
  # (scripts/system-deps.sh aarch64 installs them), so that velkor compiles
  # there at native speed (scripts/envs.py takes that g++ when it is there;
  # without it, the root's own compiles under emulation): the
  # aarch64-linux-gnu-* programs (over the root's own of those names:
  # bookworm's are the same GCC 12, built for aarch64), GCC's own programs,
  # the target's headers and libraries, and the x86_64 loader and libraries
  # they run on.
  [ "$arch" = amd64 ] || [ ! -x /usr/bin/aarch64-linux-gnu-g++ ] ||
    mounts+=(/usr/bin/aarch64-linux-gnu-* /usr/lib/gcc-cross /usr/aarch64-linux-gnu
      /usr/lib/x86_64-linux-gnu /lib64)
  while IFS= read -r name; do
    case $name in
      PATH | HOME | PWD | OLDPWD | SHLVL | _ | PIP_FIND_LINKS | PYENV* | LD_PRELOAD | VIRTUAL_ENV) ;;
      *) vars+=("$name=${!name}") ;;
    esac
  done < <(compgen -e)
  enter "${mounts[@]}" -- "${vars[@]}" -- /bin/bash "$clone/scripts/debian_root.sh" --root "$root_name" \
    inside "$PWD" "$@"
}

# inside CWD CMD...: the root's side of run.
inside() {
  cd "$1"
  shift
  # uv's cache beside the environments it fills, on the same mount, so that
  # it links files into them rather than copying.
  export UV_CACHE_DIR=${VELKOR_ROOT_UV_CACHE:-/var/tmp/velkor-uv-$root_name}
  # shellcheck source=scripts/tools.sh
  source "$here/tools.sh"
  exec "$@"
}

case ${1:-} in
  build) build ;;
  run) shift; run "$@" ;;
  inside) shift; inside "$@" ;;
  versions) versions ;;
  *) sed -n '2,/^set -euo/p' "$0" | sed '$d' >&2; exit 2 ;;
esac
