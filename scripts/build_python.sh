#!/usr/bin/env bash
# Builds a CPython the machine lacks from the release source, once per
# machine, into the cache folder scripts/pythons.py looks in:
#   scripts/build_python.sh <variant>...   (default: 3.13.5 3.13.5t)
# Variants:
#   3.13.5        the default build (the newest 3.13 patch release here)
#   3.13.5t       free-threaded (--disable-gil)
#   3.13.5t-tsan  free-threaded with ThreadSanitizer (--with-thread-sanitizer)
#   3.13.5-aarch64, 3.13.5t-aarch64
#                 the default and the free-threaded build for aarch64,
#                 cross-compiled (Debian's aarch64-linux-gnu GCC) against the
#                 aarch64 root of scripts/debian_root.sh, with this machine's
#                 3.13.5 (3.13.5t) as the build's own interpreter; they run
#                 in that root, under emulation. Cross-compiling takes about a
#                 tenth of the time that compiling under emulation takes.
#   3.13, 3.13t   the same as 3.13.5 and 3.13.5t (what scripts/pythons.py
#                 asks for when the cache lacks a version)
# The source is Debian 13's copy of the release tarball, checked against the
# SHA-256 that Debian's trixie source index lists for it. A finished build
# has a `.complete` marker; a half-built folder is built again. One process at
# a time builds a variant; others wait for it and reuse the result.
#   VELKOR_PYTHONS_ROOT  the cache folder (default: /var/tmp/velkor-pythons)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${VELKOR_PYTHONS_ROOT:-/var/tmp/velkor-pythons}
release=3.13.5
tarball=python3.13_$release.orig.tar.xz
url=http://deb.debian.org/debian/pool/main/p/python3.13/$tarball
sha256=93e583f243454e6e9e4588ca2c2662206ad961659863277afcdb96801647d640

[ $# -gt 0 ] || set -- "$release" "${release}t"
"$here/system-deps.sh" cpython-build
mkdir -p "$cache"

# fetch_source: the checked tarball in the cache.
fetch_source() {
  local file=$cache/$tarball
  [ -f "$file" ] && echo "$sha256  $file" | sha256sum -c --quiet 2>/dev/null && return 0
  echo "== downloading $url" >&2
  curl -sSfL --retry 3 -o "$file.part" "$url"
  if ! echo "$sha256  $file.part" | sha256sum -c --quiet; then
    rm -f "$file.part"
    echo "error: $url does not have the expected SHA-256 $sha256" >&2
    return 1
  fi
  mv "$file.part" "$file"
}

# cross_flags <sysroot> <build python>: configure's options for aarch64,
# appended to flags.
cross_flags() {
  local sysroot=$1 site=$cache/config.site-aarch64
  # What configure cannot find out without running a target program.
  printf 'ac_cv_file__dev_ptmx=yes\nac_cv_file__dev_ptc=no\nac_cv_buggy_getaddrinfo=no\n' >"$site"
  flags+=(--build=x86_64-linux-gnu --host=aarch64-linux-gnu --with-build-python="$2"
    --without-ensurepip CONFIG_SITE="$site"
    "CC=aarch64-linux-gnu-gcc --sysroot=$sysroot" "CXX=aarch64-linux-gnu-g++ --sysroot=$sysroot"
    PKG_CONFIG_LIBDIR="$sysroot/usr/lib/aarch64-linux-gnu/pkgconfig:$sysroot/usr/share/pkgconfig"
    PKG_CONFIG_SYSROOT_DIR="$sysroot")
}

# relative_links <sysroot>: its libraries' absolute symlinks made relative
# (the same files inside the root): the cross linker would follow
# /lib/aarch64-linux-gnu/libz.so.1 into this machine's own folders, find
# nothing, and link the static library instead.
relative_links() {
  local link target
  while IFS= read -r link; do
    target=$(readlink "$link")
    ln -sfn "$(realpath -m --relative-to="$(dirname "${link#"$1"}")" "$target")" "$link"
  done < <(find "$1/usr/lib/aarch64-linux-gnu" -maxdepth 1 -type l -lname '/*')
}

# build <variant>
build() {
  local variant=$1 flags=() cross=
  case $variant in
    3.13 | 3.13t) variant=$release${variant#3.13} ;;
  esac
  case $variant in
    "$release") ;;
    "${release}t") flags=(--disable-gil) ;;
    "$release"*-aarch64)
      # The interpreter of the build itself (3.13.5 or 3.13.5t), then the
      # libraries and headers to compile against: the root's.
      local native=${variant%-aarch64} sysroot=$cache/debian-bookworm-arm64
      build "$native"
      "$here/system-deps.sh" aarch64
      "$here/debian_root.sh" --root debian-bookworm-arm64 build
      cross=$sysroot
      relative_links "$sysroot"
      cross_flags "$sysroot" "$cache/$native/bin/python3.13${native#"$release"}"
      [ "$native" = "$release" ] || flags+=(--disable-gil) ;;
    # Without the test modules: installing them compiles the whole test
    # suite three times with the sanitized interpreter, which takes longer
    # than the build; the ThreadSanitizer run needs none of them.
    "${release}t-tsan") flags=(--disable-gil --with-thread-sanitizer --disable-test-modules) ;;
    *) echo "error: unknown variant '$variant' (known: $release ${release}t ${release}t-tsan" \
      "$release-aarch64 ${release}t-aarch64)" >&2; return 2 ;;
  esac
  local prefix=$cache/$variant
  exec {lock_fd}>"$prefix.lock"
  flock "$lock_fd"
  if [ -f "$prefix/.complete" ]; then
    exec {lock_fd}>&-
    return 0
  fi
  fetch_source
  local work
  work=$(mktemp -d "$cache/build-$variant.XXXXXX")
  echo "== building CPython $variant into $prefix (${flags[*]:-default build}); a log is in $work/build.log" >&2
  local started=$SECONDS
  rm -rf "$prefix"
  # The steps in a subshell that stops at the first failing one: not inside
  # an `if` or beside `||`, which would switch `set -e` off in it (a failed
  # configure would go on to make).
  local rc=0
  set +e
  (
    set -e
    cd "$work"
    tar -xJf "$cache/$tarball" --strip-components=1
    # The test modules stay: the allocation-failure tests use _testcapi.
    ./configure --prefix="$prefix" "${flags[@]}"
    make -j"$(nproc)"
    make install
  ) >"$work/build.log" 2>&1
  rc=$?
  set -e
  if [ "$rc" -ne 0 ]; then
    tail -n 40 "$work/build.log" >&2
    echo "error: building CPython $variant failed; log: $work/build.log" >&2
    return 1
  fi
  if [ -n "$cross" ]; then
    # Building extensions there goes through the root's own compilers.
    grep -rlIF -e "--sysroot=$cross" "$prefix/lib" | xargs -r sed -i \
      -e "s| --sysroot=$cross||g" -e 's|aarch64-linux-gnu-\(gcc\|g++\|ar\|readelf\)|\1|g'
  fi
  touch "$prefix/.complete"
  rm -rf "$work"
  # An aarch64 build runs here with its root's loader and C library.
  echo "== CPython $variant built in $((SECONDS - started))s: $(QEMU_LD_PREFIX=${cross:-/} \
    "$prefix/bin/python3.13" -VV | head -1)" >&2
  exec {lock_fd}>&-
}

for variant in "$@"; do build "$variant"; done
