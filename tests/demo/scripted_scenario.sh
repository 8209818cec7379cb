#!/usr/bin/env bash
# vadok-demo for a short scripted scenario against a fresh web folder, driven the way the web
# front end would drive it: status.csv follows the heartbeats, an edited sets.csv reaches the
# MSP, a download and then a read-back round-trip the tables, gpio17.txt gives a pulse, and the
# demo ends by itself with status 0, saying why and with no line from vadok for the stop,
# leaving its files and no process behind. Then a second run hangs vadok and kills it: the
# demo goes on without it and starts it again when asked.
#   scripted_scenario.sh [LAUNCHER...] PATH_TO_VADOK_DEMO   (e.g. an emulator before the path)
set -uo pipefail
demo=("$@")
work=$(mktemp -d "${TMPDIR:-/tmp}/vadok-demo-test-XXXXXX")
www=$work/www
out=$work/console.txt
tag="vadok-demo-test-$$-$RANDOM"
pid=

fail() {
  echo "FAIL: $*" >&2
  echo "---- demo console ----" >&2
  cut -c1-200 "$out" >&2
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid"
  rm -rf "$work"
  exit 1
}

# wait_for SECONDS DESCRIPTION COMMAND...: polls until COMMAND succeeds, fails after SECONDS.
wait_for() {
  local limit=$1 what=$2
  shift 2
  local end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || fail "no $what within ${limit}s"
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      "$@" || fail "no $what before the demo ended"
      return
    fi
    sleep 0.1
  done
}

console_has() { grep -qxF -- "$1" "$out"; }
console_has_prefix() { grep -q -- "^$1" "$out"; }

# Bytes of a CSV file, one per line, each reduced to 0..255 as the daemon does.
bytes_of() {
  tr ',' '\n' < "$1" | awk 'NF { v = $1 % 256; if (v < 0) v += 256; print v }'
}

line_values() {
  awk -v n="$1" -v f="$2" 'BEGIN { for (i = 0; i < n; i++) { if (i) printf ","; if (f == "sc") v = (i * 5 + 1) % 256;
    else if (f == "lc") v = 250 - i; else if (f == "ph") v = 255 - i * 3; else v = i * 7; printf "%d", v } print "" }'
}

# A status.csv holding one complete line of 80 byte values.
complete_status() {
  local s
  s=$(cat "$www/ramdisk/status.csv" 2>/dev/null) || return 1
  [[ $s =~ ^([0-9]{1,3},){79}[0-9]{1,3}$ ]] && printf '%s' "$s"
}

status_changed_from() {
  local s
  s=$(complete_status) && [ "$s" != "$1" ]
}

# Bytes 12 to 31 of the status frame echo the last settings the MSP received.
status_echoes() {
  local s
  s=$(complete_status) || return 1
  [ "$(echo "$s" | cut -d, -f13-32)" = "$1" ]
}

tagged_processes() {
  local p
  for p in /proc/[0-9]*; do
    grep -qzxF "VADOK_DEMO_TEST_TAG=$tag" "$p/environ" 2>/dev/null && echo "${p#/proc/}"
  done
  return 0
}

no_tagged_process() { [ -z "$(tagged_processes)" ]; }

mkdir -p "$www/ramdisk" "$www/CalFiles"
echo "1,2,3" > "$www/ramdisk/sets.csv"
# Out-of-range values travel as their low 8 bits: 300 is byte 44, -1 is byte 255.
{ line_values 233 sc | sed 's/$/,300/'; } > "$www/CalFiles/sc.csv"
{ echo -n "-1,"; line_values 233 lc; } > "$www/CalFiles/lc.csv"
line_values 72 ph > "$www/CalFiles/ph.csv"
line_values 36 calTrg > "$www/CalFiles/calTrg.csv"

VADOK_DEMO_TEST_TAG=$tag "${demo[@]}" "$www" --seconds 12 --script < /dev/null > "$out" 2>&1 &
pid=$!

wait_for 60 "first settings at the MSP" console_has "MSP: settings received: 1,2,3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0"

: > "$www/ramdisk/gpio17.txt"

wait_for 60 "complete status.csv" complete_status > /dev/null
first=$(complete_status)
wait_for 60 "status.csv update" status_changed_from "$first"

edited="10,20,30,40,50,60,70,80,90,100,110,120,130,140,150,160,170,180,190,200"
echo "$edited" > "$www/ramdisk/sets.csv"
wait_for 60 "edited settings at the MSP" console_has "MSP: settings received: $edited"
wait_for 60 "status frame echoing the edited settings" status_echoes "$edited"

wait_for 60 "pulse start" console_has "MSP: line 17 HIGH"
wait_for 60 "pulse end" console_has_prefix "MSP: line 17 LOW after "
[ -e "$www/ramdisk/gpio17.txt" ] && fail "gpio17.txt still there after the pulse"

wait "$pid"
status=$?
pid=
[ "$status" -eq 0 ] || fail "demo exited with status $status"
console_has_prefix "demo: vadok exited with status 0" || fail "daemon's exit status not reported as 0"
console_has_prefix "demo: [0-9]* s are over: the demo stops vadok (SIGTERM)" || fail "the demo did not say why it stopped vadok"
# An orderly stop prints nothing of its own.
console_has_prefix "poll: " && fail "the orderly stop printed a failed wait"
wait_for 30 "end of every process of the demo" no_tagged_process

for t in sc:234 lc:234 ph:72 calTrg:36; do
  console_has_prefix "MSP: download: table ${t%:*} received, ${t#*:} bytes: " || fail "table ${t%:*} never reached the MSP"
done
# The read-back came after the download: the ramdisk tables are the calibration files' bytes.
for t in sc:234 lc:234 ph:72; do
  name=${t%:*} n=${t#*:}
  [ -f "$www/ramdisk/$name.csv" ] || fail "no read-back file $name.csv"
  diff <(bytes_of "$www/CalFiles/$name.csv" | head -n "$n") <(bytes_of "$www/ramdisk/$name.csv") > /dev/null ||
    fail "read-back $name.csv differs from CalFiles/$name.csv"
  [ "$(bytes_of "$www/ramdisk/$name.csv" | wc -l)" -eq "$n" ] || fail "read-back $name.csv does not hold $n values"
done
grep -q "^44$" <(bytes_of "$www/ramdisk/sc.csv" | tail -n 1) || fail "300 did not come back as byte 44"

for f in ramdisk/sets.csv ramdisk/sets.ack ramdisk/status.csv CalFiles/sc.csv; do
  [ -e "$www/$f" ] || fail "$f is gone after the demo"
done

# A second run, for what vadok's end looks like: hung by the demo's control folder (no new
# status until it continues), then killed from elsewhere: the demo says so and goes on
# without it until start-vadok, and quits with status 0.
control=$www.vadok-demo
: > "$out"
VADOK_DEMO_TEST_TAG=$tag "${demo[@]}" "$www" < /dev/null > "$out" 2>&1 &
pid=$!
wait_for 60 "vadok waiting" console_has "demo: vadok is waiting for triggers"
wait_for 60 "complete status.csv" complete_status > /dev/null
touch "$control/hang-vadok"
wait_for 10 "vadok hung" console_has_prefix "demo: vadok hangs (SIGSTOP)"
hung=$(complete_status)
sleep 2.5
[ "$(complete_status)" = "$hung" ] || fail "status.csv changed while vadok hung"
touch "$control/continue-vadok"
wait_for 10 "status.csv after continue-vadok" status_changed_from "$hung"
daemon=
# By the first word of its command line, as the single-instance guard counts it: under a
# user-mode emulator the process's comm is the emulator's.
for p in $(tagged_processes); do
  first=$(tr '\0' '\n' < "/proc/$p/cmdline" 2>/dev/null | head -n 1)
  [ "${first##*/}" = vadok ] && daemon=$p
done
[ -n "$daemon" ] || fail "no vadok among the demo's processes"
kill -KILL "$daemon"
wait_for 10 "the demo saying vadok was killed" console_has "demo: vadok was killed by signal 9 (Killed), not by the demo"
sleep 1
kill -0 "$pid" 2>/dev/null || fail "the demo ended with vadok"
touch "$control/start-vadok"
started_twice() { [ "$(grep -c '^demo: vadok is waiting for triggers$' "$out")" -ge 2 ]; }
wait_for 60 "vadok started again" started_twice
again=$(complete_status)
wait_for 10 "status.csv after start-vadok" status_changed_from "$again"
touch "$control/quit"
wait "$pid"
status=$?
pid=
[ "$status" -eq 0 ] || fail "demo exited with status $status after vadok was killed and started again"
wait_for 30 "end of every process of the demo" no_tagged_process

rm -rf "$work"
echo "PASS"
