#!/usr/bin/env bash
# Prints "VERSION VMLINUZ" for the newest installed kernel image that has the
# CAN modules beside it. The running kernel is not used: it may lack them, and
# the host's modules may not match it.
set -euo pipefail
best=""
for image in /boot/vmlinuz-*; do
  [ -f "$image" ] || continue
  version=${image#/boot/vmlinuz-}
  [ -d "/lib/modules/$version/kernel/drivers/net/can" ] || continue
  if [ -z "$best" ] || [ "$(printf '%s\n%s\n' "$best" "$version" | sort -V | tail -n 1)" = "$version" ]; then
    best=$version
  fi
done
if [ -z "$best" ]; then
  echo "kernel: no /boot/vmlinuz-* with CAN modules (apt-get install linux-image-amd64)" >&2
  exit 2
fi
[ -r "/boot/vmlinuz-$best" ] || { echo "kernel: /boot/vmlinuz-$best is not readable" >&2; exit 2; }
echo "$best /boot/vmlinuz-$best"
