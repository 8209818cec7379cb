#!/bin/sh
# The daemon's NEEDED entries: libgpiod, the C++ runtime (libstdc++, libgcc_s, libm where
# the toolchain puts them) and the C library, nothing else; the sanitized build adds its
# runtimes, named after the binary.
# usage: needed_libraries.sh BINARY [EXTRA_PATTERN...]
binary=$1
shift
if ! command -v readelf >/dev/null 2>&1; then
  echo "SKIPPED: needed-libraries: readelf is not installed"
  exit 77
fi
needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | tr '\n' ' ')
echo "NEEDED: $needed"
status=0
for lib in $needed; do
  case $lib in
    libgpiod.so.* | libstdc++.so.* | libgcc_s.so.* | libm.so.* | libc.so.*) continue ;;
  esac
  allowed=no
  for pattern in "$@"; do
    # shellcheck disable=SC2254  # the pattern is a glob on purpose
    case $lib in $pattern) allowed=yes ;; esac
  done
  if [ "$allowed" = no ]; then
    echo "not one of the daemon's libraries: $lib"
    status=1
  fi
done
for lib in libgpiod.so libc.so; do
  case " $needed " in
    *" $lib".*) ;;
    *) echo "missing: $lib"; status=1 ;;
  esac
done
exit $status
