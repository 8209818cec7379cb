#!/usr/bin/env bash
# The demo page's test in a real browser, when one can be driven here:
#   tests/browser/run.sh PATH_TO_VADOK_DEMO SCREENSHOT
# Without chromium, its driver, python3-selenium or axe-core it says SKIPPED and ends with status 77
# (scripts/test then fails the run when CI=true).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

missing=()
[ -x /usr/bin/chromium ] || missing+=(chromium)
[ -x /usr/bin/chromedriver ] || missing+=(chromium-driver)
/usr/bin/python3 -c 'import selenium' 2>/dev/null || missing+=(python3-selenium)
[ -e /usr/lib/lighttpd/mod_webdav.so ] || missing+=(lighttpd-mod-webdav)
[ -e /usr/lib/lighttpd/mod_magnet.so ] || missing+=(lighttpd-modules-lua)
[ -e "$here/node_modules/axe-core/axe.min.js" ] || missing+=(axe-core)
if [ ${#missing[@]} -gt 0 ]; then
  echo "SKIPPED: browser: needs ${missing[*]} (scripts/install-deps --browser installs them)"
  exit 77
fi
exec /usr/bin/python3 "$here/page_test.py" "$1" "$root" "$2"
