#!/usr/bin/env bash
# Runs one program on a virtual CAN bus inside a Debian kernel booted under
# QEMU's software emulation, and exits with its status.
#
#   scripts/vm/run.sh PROGRAM [ARG...]
#
# The guest has vcan0 (classic CAN, mtu 16) and vcan1 (CAN FD, mtu 72) up and
# no network. Its console goes to standard output. The whole run is bounded by
# MORVEK_VM_TIMEOUT seconds (default 120); a machine that does not report the
# program's status and power off in that time fails the run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ $# -lt 1 ]; then
  echo "usage: $0 PROGRAM [ARG...]" >&2
  exit 2
fi
limit=${MORVEK_VM_TIMEOUT:-120}
qemu=$(command -v qemu-system-x86_64 || true)
[ -n "$qemu" ] || { echo "vm: qemu-system-x86_64 is missing (apt-get install qemu-system-x86)" >&2; exit 2; }

read -r version vmlinuz < <("$here/kernel.sh")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$here/initramfs.sh" "$work/initramfs.cpio.gz" "$@"
echo "vm: booting kernel $version with $(basename "$1") (limit ${limit} s)"

# Hardware acceleration is not used: it is missing or hangs on the machines we
# run on, and software emulation boots this kernel in a few seconds.
started=$(date +%s)
set +e
timeout --kill-after=5 "$limit" "$qemu" \
  -accel tcg -cpu max -smp 1 -m 512 \
  -nodefaults -no-user-config -display none -monitor none -no-reboot \
  -nic none -serial stdio \
  -kernel "$vmlinuz" -initrd "$work/initramfs.cpio.gz" \
  -append "console=ttyS0 panic=-1 quiet loglevel=3 rdinit=/init" \
  </dev/null 2>&1 | tr -d '\r' | tee "$work/console.log"
qemu_status=${PIPESTATUS[0]}
set -e
elapsed=$(( $(date +%s) - started ))
echo  # the console's last line may lack its line feed

if [ "$qemu_status" = 124 ] || [ "$qemu_status" = 137 ]; then
  echo "vm: FAILED: the machine did not power off within ${limit} s" >&2
  exit 1
fi
status=$(sed -n 's/^morvek-vm-exit: \([0-9]\+\)$/\1/p' "$work/console.log" | tail -n 1)
if [ -z "$status" ]; then
  echo "vm: FAILED: the machine stopped (qemu status $qemu_status) without reporting the program's status" >&2
  exit 1
fi
if [ "$status" != 0 ]; then
  echo "vm: FAILED: the program exited with status $status (after ${elapsed} s)" >&2
  exit 1
fi
echo "vm: the program passed (after ${elapsed} s)"
