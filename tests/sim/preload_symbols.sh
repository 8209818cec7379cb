#!/usr/bin/env bash
# The preload library stands behind the C library only: it must define no GPIO library function
# and no open, so the daemon's libgpiod and its opens are the system's own.
#   preload_symbols.sh PATH_TO_PRELOAD_LIBRARY
set -euo pipefail
lib=$1
symbols=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWwiV]$/ { print $3 }')
[ -n "$symbols" ] || { echo "FAIL: no symbols read from $lib" >&2; exit 1; }
bad=$(printf '%s\n' "$symbols" | grep -E '^(gpiod_|open$|open64$|__open_2$|__open64_2$|openat|__openat)' || true)
if [ -n "$bad" ]; then
  echo "FAIL: $lib defines:" >&2
  printf '  %s\n' $bad >&2
  exit 1
fi
for expected in ioctl read write close poll usleep; do
  grep -qx "$expected" <<< "$symbols" || { echo "FAIL: $lib does not define $expected" >&2; exit 1; }
done
echo "$lib defines: $(printf '%s ' $symbols)"
