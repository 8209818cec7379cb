# shellcheck shell=bash
# What normal running adds to the persistent journal, as shipped (the simulated board's
# drop-in without its journal lines), with the example journal-every-line.conf, and as
# shipped without sets.csv; one run each (three with VADOK_JOURNAL_RUNS=3) of 50 heartbeats as
# shipped, 100 otherwise,
# as bytes per heartbeat and MB a day at one heartbeat a second. As shipped the daemon's warnings and errors, at their priorities, and
# the service manager's lines about the unit stay; its progress lines do not.
# journal_bytes SECONDS: what about SECONDS of running add to the journal's file (the
# offset of its last object, which grows by what is appended, not by the file's
# preallocated size) per heartbeat, the heartbeats counted by the board between two of its
# logged frames.
# Set by the runner or its library (lib.sh):
: "${sets:?}" "${work:?}" "${dropin_dir:?}" "${root:?}" "${suite:?}" "${status:?}" "${heartbeat_msg:?}"
journal_file() { c sh -c 'ls /var/log/journal/*/system.journal' | head -1; }
[ -n "$(journal_file)" ] || fail "the container's journal is not persistent (no /var/log/journal/*/system.journal)"
journal_tail() {  # the tail object offset, at byte 136 of the journal file's header
  c journalctl --flush 2>/dev/null || true
  c cat "$(journal_file)" | head -c 144 | tail -c 8 | od -An -t u8 | tr -d ' '
}
last_frame() { sed -n 's/^frame \([0-9]*0\)$/\1/p' "$work/board.log" | tail -1; }
# next_frame: waits for the board's next logged frame (every tenth) and prints its number.
next_frame() {
  local from
  from=$(last_frame)
  for _ in $(seq 300); do
    [ "$(last_frame)" = "$from" ] || { last_frame; return 0; }
    sleep 0.02
  done
  fail "the board logged no frame in 6 s"
}
journal_bytes() {
  local f0 f1 t0 t1
  f0=$(next_frame)
  t0=$(journal_tail)
  sleep "$1"
  f1=$(next_frame)
  t1=$(journal_tail)
  [ "$t1" -ge "$t0" ] || fail "the journal's file changed during the measure"
  awk -v d="$((t1 - t0))" -v b="$((f1 - f0))" 'BEGIN { printf "%.0f %.2f\n", d / b, d / b * 86400 / 1e6 }'
}
set_sets() { c sh -c "echo 10,20,30 > $sets.tmp && chown www-data:vadok $sets.tmp && mv $sets.tmp $sets"; }
# as_shipped / every_line: the unit's journal as the package ships it, or with the example.
as_shipped() {
  c rm -f "$dropin_dir/journal-every-line.conf"
  grep -v '^Standard\(Output\|Error\)=' "$root/tests/service/simulated-board.conf" | c tee "$dropin_dir/simulated-board.conf" > /dev/null
  c systemctl daemon-reload
  reset_failed
  c systemctl restart vadok
}
every_line() {
  c cp /usr/share/doc/vadok/examples/journal-every-line.conf "$dropin_dir/"
  c systemctl daemon-reload
  reset_failed
  c systemctl restart vadok
}
figures=$work/journal-figures
: > "$figures"
# The journal grows in steps (its arrays of entries double), so a run that writes spans 100
# heartbeats; one that should write nothing, 50.
# Each a run of its own, VADOK_JOURNAL_RUNS times (1; docs/service.md's figures are of 3).
# measure NAME SECONDS [MOST]: the runs; with MOST, fails on a run of more bytes a heartbeat.
measure() {
  local run result
  for run in $(seq "${VADOK_JOURNAL_RUNS:-1}"); do
    result=$(journal_bytes "$2")
    echo "$suite $1 run $run: ${result% *} bytes per heartbeat, ${result#* } MB a day" | tee -a "$figures"
    [ -z "${3:-}" ] || [ "${result% *}" -le "$3" ] ||
      fail "$1: ${result% *} bytes a heartbeat, over $3 (${result#* } MB a day)"
  done
}

set_sets
mark=$(journal_end)
as_shipped
sleep 2
# At most 40 bytes a heartbeat: 3.5 MB a day at one heartbeat a second.
measure "as shipped" 10 40
# The service manager's own lines about the unit, from the restart; none of the daemon's
# progress.
manager=$(c journalctl --after-cursor="$mark" -o cat --no-pager _PID=1 UNIT=vadok.service)
grep -q '^Started ' <<< "$manager" || { echo "$manager"; fail "as shipped, the service manager's \"Started\" line is not in the journal"; }
progress=$(c journalctl --after-cursor="$mark" -o cat --no-pager _COMM=vadok _PID="$(prop MainPID)" | grep -c '' || true)
[ "$progress" = 0 ] || fail "as shipped, the daemon's progress gave $progress journal lines"
echo "as shipped: the service manager's lines kept ($(wc -l <<< "$manager") since the restart), no progress line of the daemon"

c rm -f "$sets"
wait_until 30 "as shipped, the missing sets.csv is warned of" journal_of_last_run_has 'Warning: sets.csv not found'
measure "as shipped, no sets.csv" 20
status_as_directory
wait_until 30 "as shipped, the status file that cannot be written is reported" journal_of_last_run_has 'Failed to open status.csv for writing'
c rmdir "$status"
levels=$(c journalctl -o json --no-pager -n 200 _PID="$(prop MainPID)" | perl -MJSON::PP -ne \
  'my $e = decode_json($_); print "$e->{PRIORITY} $1\n" if $e->{MESSAGE} =~ /^(Warning: sets.csv not found|Failed to open status.csv)/' | sort -u)
[ "$levels" = "$(printf '3 Failed to open status.csv\n4 Warning: sets.csv not found')" ] ||
  fail "as shipped, the warning and the failure are in the journal as: $levels"
echo "as shipped: \"Warning: sets.csv not found\" at 4, \"Failed to open status.csv\" at 3"

set_sets
every_line
sleep 2
measure "with journal-every-line.conf" 20
beats=$(c journalctl -o cat --no-pager _SYSTEMD_INVOCATION_ID="$(prop InvocationID)" | grep -cF "$heartbeat_msg" || true)
[ "$beats" -gt 0 ] || fail "with journal-every-line.conf the heartbeats' lines are not in the journal"
echo "with journal-every-line.conf: $beats heartbeats' lines in the journal"

# Back to the scenarios' own drop-in.
c rm -f "$dropin_dir/journal-every-line.conf"
with_dropin
reset_failed
c systemctl restart vadok
