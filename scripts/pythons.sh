#!/usr/bin/env bash
# Sourced by the other scripts: the CPython versions velkor supports, where
# their interpreters are, and which lock file belongs to which version.
#   requirements/<name>.lock          the lock for Python 3.11
#   requirements/<name>.py3XX.lock    the lock for Python 3.XX (3.12: py312)
# PyTorch is only installed under 3.11 (the CPU build that lies on this
# machine); under any other version a requirement of it must fail instead of
# downloading a multi-gigabyte GPU build.

velkor_versions=(3.11 3.12 3.13)
velkor_requirements=$(cd "$(dirname "${BASH_SOURCE[0]}")/../requirements" && pwd)

# velkor_python <name or path>: prints the interpreter to run. A path is taken
# as it is; a name (python3.12) is looked up on PATH and, when that one does
# not run (a pyenv shim of a version that is not selected fails), in pyenv's
# versions (the highest patch release of 3.12). Fails when none runs.
velkor_python() {
  local want=$1 found
  if [[ $want == */* ]]; then
    found=$want
  elif ! found=$(command -v "$want") || ! "$found" -c '' >/dev/null 2>&1; then
    [[ $want =~ ^python(3\.[0-9]+)$ ]] || return 1
    local version=${BASH_REMATCH[1]} pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
    found=$(compgen -G "$pyenv_root/versions/$version.*/bin/$want" |
      grep -E "/versions/${version//./\\.}\.[0-9]+/bin/" | sort -V | tail -n 1) || return 1
  fi
  "$found" -c '' >/dev/null 2>&1 || return 1
  echo "$found"
}

# velkor_chosen_python: prints the interpreter VELKOR_PYTHON names (default
# python3.11), or says that none runs and fails.
velkor_chosen_python() {
  velkor_python "${VELKOR_PYTHON:-python3.11}" || {
    echo "error: no interpreter ${VELKOR_PYTHON:-python3.11} runs here (looked on PATH and in pyenv)" >&2
    return 1
  }
}

# velkor_python_version <interpreter>: prints its major.minor (3.12).
velkor_python_version() {
  "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'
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
