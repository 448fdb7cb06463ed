#!/usr/bin/env bash
# Sourced by the other scripts: the CPython versions velkor supports, where
# their interpreters are, and which lock file belongs to which version.
#   requirements/<name>.lock          the lock for Python 3.11
#   requirements/<name>.py3XX.lock    the lock for Python 3.XX (3.12: py312)
#   requirements/<name>.py313t.lock   the lock for free-threaded 3.13
# PyTorch is only installed under 3.11 (the CPU build that lies on this
# machine); under any other version a requirement of it must fail instead of
# downloading a multi-gigabyte GPU build.

velkor_versions=(3.11 3.12 3.13 3.13t)
velkor_requirements=$(cd "$(dirname "${BASH_SOURCE[0]}")/../requirements" && pwd)
# Where scripts/build_python.sh puts the interpreters it builds.
velkor_pythons_root=${VELKOR_PYTHONS_ROOT:-/var/tmp/velkor-pythons}

# velkor_python <name or path>: prints the interpreter to run, or fails when
# none runs. A path is taken as it is. A name is looked up:
#   1. in the cache of scripts/build_python.sh, the highest patch release:
#      python3.13 -> <cache>/3.13.N/bin/python3.13, python3.13t ->
#      <cache>/3.13.Nt/bin/python3.13t; a ThreadSanitizer build only when
#      named (python3.13t-tsan -> <cache>/3.13.Nt-tsan/bin/python3.13t);
#   2. on PATH (a pyenv shim of a version that is not selected does not run);
#   3. in pyenv's versions, the highest patch release (pyenv has no
#      free-threaded builds).
velkor_python() {
  local want=$1 found
  if [[ $want == */* ]]; then
    found=$want
  elif [[ $want =~ ^python(3\.[0-9]+)(t?)(-tsan)?$ ]]; then
    local version=${BASH_REMATCH[1]} ft=${BASH_REMATCH[2]} tsan=${BASH_REMATCH[3]}
    found=$(velkor_cached_python "$version" "$ft" "$tsan") ||
      { [ -z "$tsan" ] && found=$(velkor_path_python "$want"); } ||
      { [ -z "$ft$tsan" ] && found=$(velkor_pyenv_python "$version"); } ||
      return 1
  else
    found=$(velkor_path_python "$want") || return 1
  fi
  "$found" -c '' >/dev/null 2>&1 || return 1
  echo "$found"
}

# velkor_cached_python <3.X> <"t" or ""> <"-tsan" or "">: the newest finished
# build of that variant in the cache.
velkor_cached_python() {
  local version=$1 ft=$2 tsan=$3 folder best=""
  for folder in "$velkor_pythons_root/$version".*; do
    [[ ${folder##*/} =~ ^${version//./\\.}\.[0-9]+$ft$tsan$ ]] || continue
    [ -f "$folder/.complete" ] && [ -x "$folder/bin/python$version$ft" ] || continue
    best+="$folder"$'\n'
  done
  [ -n "$best" ] || return 1
  echo "$(printf '%s' "$best" | sort -V | tail -n 1)/bin/python$version$ft"
}

# velkor_path_python <name>: the one on PATH, if it runs.
velkor_path_python() {
  local found
  found=$(command -v "$1") && "$found" -c '' >/dev/null 2>&1 && echo "$found"
}

# velkor_pyenv_python <3.X>: pyenv's highest patch release of that version.
velkor_pyenv_python() {
  local pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
  compgen -G "$pyenv_root/versions/$1.*/bin/python$1" |
    grep -E "/versions/${1//./\\.}\.[0-9]+/bin/" | sort -V | tail -n 1 | grep .
}

# velkor_buildable <version>: succeeds for the versions scripts/build_python.sh
# builds (3.13 and 3.13t), which scripts/test.sh and .ci/run build when the
# cache lacks them.
velkor_buildable() {
  [[ $1 == 3.13 || $1 == 3.13t ]]
}

# velkor_ensure_python <version>: builds a buildable version's interpreter
# into the cache when it is not there yet (once per machine; see
# scripts/build_python.sh). Other versions are left to velkor_python.
velkor_ensure_python() {
  velkor_buildable "$1" || return 0
  velkor_cached_python "${1%t}" "${1#"${1%t}"}" "" >/dev/null ||
    "$(dirname "${BASH_SOURCE[0]}")/build_python.sh" "$1"
}

# velkor_chosen_python: prints the interpreter VELKOR_PYTHON names (default
# python3.11), or says that none runs and fails.
velkor_chosen_python() {
  velkor_python "${VELKOR_PYTHON:-python3.11}" || {
    echo "error: no interpreter ${VELKOR_PYTHON:-python3.11} runs here (looked in $velkor_pythons_root, on PATH and in pyenv)" >&2
    return 1
  }
}

# velkor_python_version <interpreter>: prints its major.minor (3.12), with a
# "t" for a free-threaded build (3.13t).
velkor_python_version() {
  "$1" -c 'import sys, sysconfig
print("%d.%d%s" % (*sys.version_info[:2], "t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""))'
}

# velkor_free_threaded <major.minor>: succeeds for a free-threaded version.
velkor_free_threaded() {
  [[ $1 == *t ]]
}

# velkor_free_threaded_requirements <requirements file>: rewrites it in place
# for a free-threaded interpreter, which no environment marker tells apart: a
# line ending in `# free-threaded: <requirement>; <reason>` becomes that
# requirement, or goes when it is `none`. Fails on a tag of another shape.
velkor_free_threaded_requirements() {
  local tag='^[^#]*#[[:space:]]*free-threaded:[[:space:]]*'
  sed -i -E -e "/${tag}none[[:space:]]*;/d" \
    -e "s/${tag}([^;]*[^;[:space:]])[[:space:]]*;.*$/\1/" "$1"
  if grep -n 'free-threaded:' "$1" >&2; then
    echo "error: a free-threaded tag is '# free-threaded: <requirement or none>; <reason>'" >&2
    return 1
  fi
}

# velkor_lock <name> <major.minor>: prints the path of that version's lock.
velkor_lock() {
  if [ "$2" = 3.11 ]; then
    echo "$velkor_requirements/$1.lock"
  else
    echo "$velkor_requirements/$1.py${2//./}.lock"
  fi
}

# velkor_torch_guard <major.minor>: sets the array torch_guard to the pip
# arguments that make any requirement of torch, direct or pulled in by another
# package, fail under that version (a constraint no release satisfies).
velkor_torch_guard() {
  torch_guard=()
  [ "$1" = 3.11 ] || torch_guard=(-c "$velkor_requirements/no-torch.txt")
}

# velkor_check_no_torch <lock> <major.minor>: fails when a lock of a version
# other than 3.11 pins torch.
velkor_check_no_torch() {
  [ "$2" = 3.11 ] && return 0
  if grep -qiE '^torch([^a-z0-9_.-]|$)' "$1"; then
    echo "error: $1 pins torch, which only Python 3.11 may install (the CPU build on this machine); any other torch is a multi-gigabyte GPU download" >&2
    return 1
  fi
}
