# shellcheck shell=bash disable=SC2154
# A drop-in with WatchdogSec=2 on a board with a heartbeat every second and no pulse
# (SIGWINCH: line 4 rises once a second by the clock, so each pass is a heartbeat after a
# wait of nearly its whole 1000 ms): a keep-alive goes out at the top of every pass whose
# wait could end after half the limit, so for a minute the daemon is never killed and no
# two keep-alives are further apart than half the limit and a pass, where a keep-alive once
# half the limit had passed left gaps of two waits (the 2 s themselves, which the service
# manager's timer, 250 ms coarse, let pass here).
slows() { grep -cx 'slow' "$work/board.log" || true; }
slow_rounds=$(( $(slows) + 1 ))
# After a failure too: the board busy again and the drop-in gone, for the scenarios after.
undo() {
  [ "$(slows)" -le "$(grep -cx 'busy' "$work/board.log")" ] || kill -WINCH "$board_pid"
  c rm -f "$dropin_dir/watchdog-2s.conf"
  c systemctl daemon-reload
}
trap undo EXIT
c tee "$dropin_dir/watchdog-2s.conf" > /dev/null <<< "[Service]"$'\n'"WatchdogSec=2"
c systemctl daemon-reload
busy_before=$(grep -cx 'busy' "$work/board.log" || true)
kill -WINCH "$board_pid"
slow_now() { [ "$(slows)" -ge "$slow_rounds" ]; }
wait_until 30 "the board is slow" slow_now
reset_failed
c systemctl restart vadok
pid=$(main_pid)
restarts=$(prop NRestarts)
mark=$(journal_end)
wait_until 30 "the limit of 2 s is warned of" journal_of_last_run_has "Warning: watchdog limit of 2000000 us is under 4 s"
beats_before=$(heartbeats)
# The service manager's time of each keep-alive, read every 0.1 s for a minute: the largest
# gap between two is half the limit and a pass's exchange, far from the limit.
pings="$work/watchdog-2s.pings"
start=$(now)
: > "$pings"
while [ "$(elapsed "$start" | cut -d. -f1)" -lt 60 ]; do
  prop WatchdogTimestampMonotonic >> "$pings"
  sleep 0.1
done
beats=$(( $(heartbeats) - beats_before ))
largest_ms=$(uniq "$pings" | awk '$1 > 0 { if (last) { gap = ($1 - last) / 1000; if (gap > max) max = gap } last = $1 }
  END { printf "%d", max }')
kill -WINCH "$board_pid"
busy_now() { [ "$(grep -cx 'busy' "$work/board.log")" -gt "$busy_before" ]; }
wait_until 30 "the board is busy again" busy_now
if [ "$(main_pid)" != "$pid" ] || [ "$(prop NRestarts)" != "$restarts" ]; then
  vadok_lines "$mark" | grep -v "$heartbeat_msg" | tail -20
  fail "with WatchdogSec=2 and a heartbeat every second the daemon was killed"
fi
[ "$beats" -ge 55 ] || fail "only $beats heartbeats in 60 s"
[ "$largest_ms" -le 1400 ] || fail "a gap of $largest_ms ms between two keep-alives at a limit of 2 s"
c rm "$dropin_dir/watchdog-2s.conf"
c systemctl daemon-reload
c systemctl restart vadok
echo "WatchdogSec=2: $beats heartbeats in 60 s, a second apart, keep-alives at most $largest_ms ms apart, not killed"
