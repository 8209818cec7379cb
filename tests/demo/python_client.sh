#!/usr/bin/env bash
# The Python client of docs/examples against the demo and its lighttpd, as a front-end
# developer would run it: over HTTP it writes settings, asks for a pulse, reads the status,
# writes a table and reads the download's outcome; then it reads the same folder directly.
#   python_client.sh ROOT [LAUNCHER...] PATH_TO_VADOK_DEMO
set -uo pipefail
root=$1
shift
lighttpd=$(PATH="$PATH:/usr/sbin:/sbin" command -v lighttpd)
if [ -z "$lighttpd" ] || [ ! -e /usr/lib/lighttpd/mod_webdav.so ]; then
  echo "SKIPPED: python client: needs lighttpd and lighttpd-mod-webdav (scripts/install-deps)"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/vadok-client-test-XXXXXX")
mkdir "$work/www"
client=(python3 "$root/docs/examples/vadok_client.py" --contract "$root/docs/contract/vadok-exchange.json")
pid=

fail() {
  echo "FAIL: $*" >&2
  echo "---- client ----" >&2
  cat "$work/client.txt" >&2 2>/dev/null
  echo "---- demo console ----" >&2
  cut -c1-200 "$work/console.txt" >&2
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid"
  rm -rf "$work"
  exit 1
}

"$@" "$work/www" --seconds 120 --web "$lighttpd" -D -f "$root/demo/lighttpd.conf" > "$work/console.txt" 2>&1 &
pid=$!
url=
for _ in $(seq 100); do
  url=$(sed -n 's|^demo: web page at \(http://127\.0\.0\.1:[0-9]*/\)$|\1|p' "$work/console.txt")
  [ -n "$url" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the demo ended before its web server came up"
  sleep 0.1
done
[ -n "$url" ] || fail "no web page address on the demo's console"

"${client[@]}" --url "$url" --simulated-msp tour > "$work/client.txt" 2>&1 || fail "the client's tour failed"
for expected in "settings taken: 10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29" \
                "pulse #1 ended at " "lc.csv written: 234 values" "  download #1: lc: sent 234 values" \
                "  download #1: calTrg: sent 36 values"; do
  grep -qF -- "$expected" "$work/client.txt" || fail "the client did not say: $expected"
done
grep -q "^status: " "$work/client.txt" || fail "the client showed no status"
# The frame's settings bytes (12-31) hold what the client sent, as the demo's MSP echoes them.
"${client[@]}" --url "$url" status > "$work/client.txt" 2>&1 || fail "status over HTTP failed"
grep -qE "^status: ([0-9]+,){12}10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29," "$work/client.txt" ||
  fail "the status frame does not carry the settings sent"
"${client[@]}" --folder "$work/www" outcomes > "$work/client.txt" 2>&1 || fail "outcomes from the folder failed"
grep -q "^  download #1 (.*): sc: sent 234 values, lc: sent 234 values, ph: sent 72 values, calTrg: sent 36 values$" \
  "$work/client.txt" || fail "the folder's outcome file does not show the download"
# A short table is refused by the client itself, before anything is written.
"${client[@]}" --folder "$work/www" table ph 1,2,3 > "$work/client.txt" 2>&1 && fail "a 3-value ph.csv was accepted"
grep -qF "ph.csv: 3 values, the MSP takes 72 bytes 0..255; not written" "$work/client.txt" ||
  fail "the refusal of a short table is not said"

touch "$work/www.vadok-demo/quit"
wait "$pid"
status=$?
pid=
[ "$status" -eq 0 ] || fail "the demo ended with status $status"
rm -rf "$work"
echo "python client: tour over HTTP and reads of the folder as the contract says"
