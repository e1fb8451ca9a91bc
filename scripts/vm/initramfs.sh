#!/usr/bin/env bash
# Builds an initramfs that brings up a virtual CAN bus and runs one program on
# it, for a Debian kernel image booted under QEMU.
#
#   scripts/vm/initramfs.sh OUT.cpio.gz PROGRAM [ARG...]
#
# The image holds busybox (static), `ip`, the CAN modules of the kernel that
# `kernel.sh` picks, the guest's /init and the program, with the shared
# libraries that `ip` and the program load (a static program needs none).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
PATH=$PATH:/usr/sbin:/sbin  # modinfo and ip

if [ $# -lt 2 ]; then
  echo "usage: $0 OUT.cpio.gz PROGRAM [ARG...]" >&2
  exit 2
fi
out=$1; program=$2; shift 2
[ -x "$program" ] || { echo "initramfs: $program is not an executable" >&2; exit 2; }

busybox=$(command -v busybox || true)
[ -n "$busybox" ] || { echo "initramfs: busybox is missing (apt-get install busybox-static)" >&2; exit 2; }
if ldd "$busybox" >/dev/null 2>&1; then
  echo "initramfs: $busybox is not the static build (apt-get install busybox-static)" >&2
  exit 2
fi
ip_bin=$(command -v ip || true)
[ -n "$ip_bin" ] || { echo "initramfs: ip is missing (apt-get install iproute2)" >&2; exit 2; }

read -r version _vmlinuz < <("$here/kernel.sh")
moddir=/lib/modules/$version

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,sbin,proc,sys,dev,tmp,lib/modules,etc}

cp "$busybox" "$root/bin/busybox"
cp "$ip_bin" "$root/sbin/ip"
# The libraries of `ip` and of the program, the dynamic loader included, at the
# paths ldd names (ldd fails on a static program: it has none).
while read -r lib; do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done < <({ ldd "$ip_bin"; ldd "$program" 2>/dev/null || true; } | grep -o '/[^ ]*' | sort -u)

# The CAN modules in the order they must be loaded: each after what it uses.
modules=(can can-raw can-dev vcan)
for m in "${modules[@]}"; do
  path=$(modinfo -k "$version" -n "$m" 2>/dev/null || true)
  [ -n "$path" ] && [ -f "$path" ] || {
    echo "initramfs: module $m of kernel $version not found under $moddir" >&2; exit 2; }
  # busybox insmod takes plain ELF objects only.
  case "$path" in
    *.ko) cp "$path" "$root/lib/modules/$m.ko" ;;
    *.ko.xz) xz -dc "$path" > "$root/lib/modules/$m.ko" ;;
    *.ko.zst) zstd -qdc "$path" > "$root/lib/modules/$m.ko" ;;
    *.ko.gz) gzip -dc "$path" > "$root/lib/modules/$m.ko" ;;
    *) echo "initramfs: unknown module form $path" >&2; exit 2 ;;
  esac
done
printf '%s\n' "${modules[@]}" > "$root/etc/modules"

cp "$here/init" "$root/init"
chmod 755 "$root/init"
cp "$program" "$root/bin/$(basename "$program")"
# The command line the guest runs, quoted for its shell.
{
  printf 'exec /bin/%q' "$(basename "$program")"
  for a in "$@"; do printf ' %q' "$a"; done
  printf '\n'
} > "$root/etc/program"

(cd "$root" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --quiet) | gzip -1 > "$out"
