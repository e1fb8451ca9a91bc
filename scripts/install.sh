#!/usr/bin/env bash
# Installs every system and Python package that building, testing and the examples need.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

apt_packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev zlib1g-dev libdeflate-dev libpugixml-dev
  clang libclang-rt-14-dev libfuzzer-14-dev
  qemu-system-x86 linux-image-amd64 busybox-static iproute2 cpio
)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

python3 -m pip install -q --disable-pip-version-check \
  "scikit-build-core>=0.10" ninja pytest hypothesis pytest-benchmark python-can cantools numpy autosar-e2e crccheck \
  canmatrix lxml scapy someipy pyubx2 pynmeagps pynmea2 pyrtcm sbf-parser velodyne-decoder
python3 -m pip install -q --disable-pip-version-check --no-build-isolation .
