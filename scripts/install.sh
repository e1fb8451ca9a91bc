#!/usr/bin/env bash
# Installs what building morvek and running the examples need, then builds
# morvek and installs it into the virtual environment .venv at the top of the
# repository (made with the python3 found on PATH, or reused if it works).
#
#   bash scripts/install.sh          # build and examples
#   bash scripts/install.sh --test   # and everything scripts/test.sh needs
#
# System packages come from apt (as root, or through sudo); Python packages go
# into .venv only, at the versions pyproject.toml pins, so that the system's
# interpreter, externally managed or not, is never touched.
set -euo pipefail
cd "$(dirname "$0")/.."

testing=0
case "${1-}" in
  "") ;;
  --test) testing=1 ;;
  *) echo "usage: $0 [--test]" >&2; exit 2 ;;
esac

apt_packages=(g++ cmake ninja-build pkg-config nlohmann-json3-dev zlib1g-dev libdeflate-dev libpugixml-dev)
if [ "$testing" = 1 ]; then
  apt_packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev libfuzzer-14-dev
    qemu-system-x86 linux-image-amd64 busybox-static iproute2 cpio
  )
fi

# A venv whose interpreter is gone, or one a failed attempt left without pip, is made anew.
new_venv=0
.venv/bin/python -m pip --version >/dev/null 2>&1 || new_venv=1

# What the interpreter itself lacks for a virtual environment and for compiling
# against it: Debian splits venv (ensurepip) and the headers off python3.
python=$(command -v python3 || true)
if [ -z "$python" ]; then
  apt_packages+=(python3 python3-venv python3-dev)
else
  version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  if [ "$new_venv" = 1 ] && ! "$python" -c 'import ensurepip' 2>/dev/null; then
    apt_packages+=("python$version-venv")
  fi
  if ! "$python" -c 'import os, sysconfig, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'; then
    apt_packages+=("python$version-dev")
  fi
fi

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  if [ "$(id -u)" != 0 ]; then
    command -v sudo >/dev/null || { echo "install: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
    sudo=(sudo)
  fi
  echo "install: apt-get install ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  python=$(command -v python3)
fi

if [ "$new_venv" = 1 ]; then
  echo "install: creating .venv with $python"
  "$python" -m venv --clear .venv
fi
pip=(.venv/bin/python -m pip install -q --disable-pip-version-check)

# The build backend goes into the venv and the build runs without isolation:
# no fresh environment to download on every install, and the system's cmake
# and ninja do the build.
mapfile -t build_requires < <(.venv/bin/python -c \
  'import tomllib; print(*tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"], sep="\n")')
"${pip[@]}" "${build_requires[@]}"

extras=examples
if [ "$testing" = 1 ]; then
  extras=examples,test
  # The peers first, each built as its own packaging asks: some ship only as
  # source and need their own build tools (sbf-parser needs Cython), which
  # only an isolated build fetches. morvek's build below then finds them installed.
  mapfile -t test_requires < <(.venv/bin/python -c \
    'import tomllib; print(*tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["test"], sep="\n")')
  echo "install: the test peers into .venv"
  "${pip[@]}" "${test_requires[@]}"
fi
echo "install: building morvek into .venv (a few minutes the first time)"
"${pip[@]}" --no-build-isolation ".[$extras]"
