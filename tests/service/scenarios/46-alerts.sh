# shellcheck shell=bash disable=SC2154
# The packaged alerting rules against real scrapes of Debian's node exporter (set up by the
# node exporter scenario before this one), the board in each state: running; a read-back
# and a download meeting bus failures, the download also refusing a table; heartbeats gone
# for more than a minute (the board quiet); a restart loop (three kills); vadok not started
# since boot (the empty file tmpfiles makes); the counters gone (a dangling link). Each
# state's scrapes go to a folder with the alerts it must fire; tests/alerts/scrapes_to_test.py
# makes them a test of promtool test rules, run on the rules the package installed.
port=$(c sed -n 's/.*--web.listen-address=127.0.0.1:\([0-9]*\).*/\1/p' /etc/default/prometheus-node-exporter)
[ -n "$port" ] || fail "no node exporter set up (the node exporter scenario)"
metrics_url=http://127.0.0.1:$port/metrics
alerts="$work/alerts"
rm -rf "$alerts"
mkdir -p "$alerts"
# metrics_value NAME: the sample's value in the exporter's answer now, or nothing.
metrics_value() {
  curl -sf --max-time 5 "$metrics_url" | awk -v n="$1" '$1 == n { print $2; exit }'
}
# state NAME ALERT...: a new state's folder and the alerts it must fire ("Alert exchange").
state=
state() {
  state="$alerts/$1"
  mkdir "$state"
  shift
  if [ $# -gt 0 ]; then printf '%s\n' "$@"; fi > "$state/expected"
}
# scrape: one answer of the exporter into the state's folder.
scrape() {
  local n
  n=$(($(find "$state" -name '*.prom' | wc -l) + 1))
  curl -sf --max-time 5 "$metrics_url" > "$state/$n.prom" || fail "no answer from the node exporter"
}
# is VALUE NAME: the exporter shows NAME with that value.
is() { [ "$(metrics_value "$2")" = "$1" ]; }
# positive NAME: the exporter shows NAME above 0 (it writes 0 as "0", whatever the file has).
positive() { awk -v v="$(metrics_value "$1")" 'BEGIN { exit !(v > 0) }'; }
quiet_rounds=$(grep -cx 'quiet' "$work/board.log" || true)
quiet_now() { [ "$(grep -cx 'quiet' "$work/board.log")" -gt "$quiet_rounds" ]; }
busy_now() { [ "$(grep -cx 'busy' "$work/board.log")" -gt "$quiet_rounds" ]; }
undo() {
  [ "$(grep -cx 'quiet' "$work/board.log")" -le "$(grep -cx 'busy' "$work/board.log")" ] || kill -HUP "$board_pid"
  c systemd-tmpfiles --create vadok.conf || true
}
trap undo EXIT
started=$(now)

# Running: heartbeats, every counter of this run at 0 but theirs.
first_start=$(metrics_value vadok_start_time_seconds)
reset_failed
c systemctl restart vadok
this_run() { [ "$(metrics_value vadok_start_time_seconds)" != "$first_start" ] && positive vadok_heartbeats_total; }
wait_until 60 "heartbeats of this run in /metrics" this_run
state 10-running
scrape

# A quiet board: no more heartbeats; what the MSP still asks for is a read-back and a download.
kill -HUP "$board_pid"
quiet_since=$(date +%s)
wait_until 30 "the board is quiet" quiet_now
state 20-readback-bus-failure "VadokCalibrationBusFailures readback"
scrape
kill -RTMIN "$board_pid"
wait_until 60 "the read-back's bus failure in /metrics" is 1 'vadok_bus_failures_total{exchange="readback"}'
scrape

state 30-download-refused-and-bus-failure VadokTablesRefused "VadokCalibrationBusFailures download"
# sc refused for too few values; lc, the first table sent, meets the bus failure.
# shellcheck disable=SC2016  # expanded by the inner shell
as_web sh -c 'cd /var/www/html/CalFiles && echo 1,2,3 > sc.csv &&
  for t in lc:234 ph:72 calTrg:36; do seq -s, 1 "${t#*:}" > "${t%:*}.csv"; done'
scrape
kill -RTMIN+1 "$board_pid"
wait_until 60 "the refused table in /metrics" is 1 vadok_refused_tables_total
is 1 'vadok_bus_failures_total{exchange="download"}' || fail "the download's bus failure is not counted"
scrape

state 40-heartbeats-stale VadokHeartbeatsStale
# More than a minute after the last heartbeat, as the exporter's own clock has it.
stale() {
  awk -v now="$(metrics_value node_time_seconds)" -v last="$(metrics_value vadok_last_heartbeat_time_seconds)" \
    'BEGIN { exit !(now - last > 61) }'
}
remaining=$((quiet_since + 55 - $(date +%s)))
[ "$remaining" -le 0 ] || sleep "$remaining"
wait_until 30 "the last heartbeat more than a minute old" stale
scrape
kill -HUP "$board_pid"
wait_until 30 "the board is busy again" busy_now

# Three kills: the service manager starts vadok again 5 s after each.
state 50-restart-loop VadokRestarting
fresh() {
  awk -v now="$(metrics_value node_time_seconds)" -v last="$(metrics_value vadok_last_heartbeat_time_seconds)" \
    'BEGIN { exit !(now - last < 15) }'
}
wait_until 60 "heartbeats again" fresh
scrape
reset_failed
for _ in 1 2 3; do
  before=$(metrics_value vadok_start_time_seconds)
  c systemctl kill -s KILL vadok
  new_start() { [ "$(metrics_value vadok_start_time_seconds)" != "$before" ]; }
  wait_until 60 "a new start in /metrics" new_start
  scrape
done

# At boot, before vadok started: the empty file tmpfiles makes.
state 60-not-started VadokCountersAbsent
c systemctl stop vadok
c rm -rf /run/vadok
c systemd-tmpfiles --create vadok.conf
[ "$(c stat -c %s /run/vadok/vadok.prom)" = 0 ] || fail "tmpfiles made no empty vadok.prom"
scrape

# The folder gone: the link dangles.
state 70-counters-gone VadokCountersAbsent
c rm -rf /run/vadok
is 1 node_textfile_scrape_error || fail "no scrape error with the link dangling"
scrape
c systemd-tmpfiles --create vadok.conf
reset_failed
c systemctl start vadok

c cat /usr/share/vadok/vadok-alerts.yml > "$alerts/installed-rules.yml"
"$root/tests/alerts/scrapes_to_test.py" "$alerts" "$work/alerts-from-scrapes.test.yml"
"$root/tests/alerts/run" --rules "$alerts/installed-rules.yml" "$work/alerts-from-scrapes.test.yml" ||
  fail "the alerts against the node exporter's scrapes (test file $work/alerts-from-scrapes.test.yml)"
echo "alerts: $(find "$alerts" -name '*.prom' | wc -l) scrapes of the node exporter in $(find "$alerts" -mindepth 1 -type d | wc -l) states, each firing what it must ($(elapsed "$started") s)"
