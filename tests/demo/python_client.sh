#!/usr/bin/env bash
# The Python client (clients/python) against the demo and its lighttpd, by HTTP and in the
# folder, with its tests under pytest (clients/python/tests): the command line's errors and
# exit statuses, the tour, the status of a live and a stopped vadok, the writes given up on
# while the web server hangs.
#   python_client.sh ROOT [LAUNCHER...] PATH_TO_VADOK_DEMO
#   VADOK_CLIENT   another client's command, one word a line (an older one, say)
set -uo pipefail
root=$1
shift
lighttpd=$(PATH="$PATH:/usr/sbin:/sbin" command -v lighttpd)
if [ -z "$lighttpd" ] || [ ! -e /usr/lib/lighttpd/mod_webdav.so ]; then
  echo "SKIPPED: python client: needs lighttpd and lighttpd-mod-webdav (scripts/install-deps)"
  exit 77
fi
# Debian's pytest belongs to Debian's Python.
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3
if ! "$python" -c 'import pytest' 2> /dev/null; then
  echo "SKIPPED: python client: needs pytest (python3-pytest, scripts/install-deps)"
  exit 77
fi
VADOK_DEMO_COMMAND=$(printf '%s\n' "$@") VADOK_LIGHTTPD=$lighttpd VADOK_SOURCE=$root \
  exec "$python" -m pytest -p no:cacheprovider -q -rs "$root/clients/python/tests"
