# shellcheck shell=bash
# An administrator's drop-in with a short WatchdogSec= and pulses of their real 2 s on a quiet
# board (SIGHUP: real sleeps, no heartbeats, so a pulse starts a whole wait after its pass
# began): the keep-alives on both sides of each pulse keep the daemon from being killed with
# line 17 HIGH. 3 s, and 2.5 s, under the 3 s that a keep-alive once a pass and none during
# the pulse would leave.
# Set by the runner or its library (lib.sh):
: "${work:?}" "${board_pid:?}" "${dropin_dir:?}"
lows() { grep -c '^set_value 17 0$' "$work/board.log" || true; }
rounds=$(grep -cx 'quiet' "$work/board.log" || true)
# After a failure too: the board busy again and the drop-in gone, for the scenarios after.
undo() {
  [ "$(grep -cx 'quiet' "$work/board.log")" -le "$(grep -cx 'busy' "$work/board.log")" ] || kill -HUP "$board_pid"
  c rm -f "$dropin_dir/short-watchdog.conf"
}
trap undo EXIT
# short_watchdog SETTING MICROSECONDS: the drop-in with WatchdogSec=SETTING and three pulses.
short_watchdog() {
  c tee "$dropin_dir/short-watchdog.conf" > /dev/null <<< "[Service]"$'\n'"WatchdogSec=$1"
  c systemctl daemon-reload
  kill -HUP "$board_pid"
  rounds=$((rounds + 1))
  quiet_now() { [ "$(grep -cx 'quiet' "$work/board.log")" -ge "$rounds" ]; }
  wait_until 30 "the board is quiet" quiet_now
  reset_failed
  c systemctl restart vadok
  local short_pid short_restarts mark lows_before
  short_pid=$(main_pid)
  short_restarts=$(prop NRestarts)
  mark=$(journal_end)
  wait_until 30 "the limit of $1 is warned of" journal_of_last_run_has "Warning: watchdog limit of $2 us is under 4 s"
  for n in 1 2 3; do
    lows_before=$(lows)
    as_web sh -c ': > /var/www/html/ramdisk/gpio17.txt'
    pulse_over() { [ "$(lows)" -gt "$lows_before" ] || [ "$(main_pid)" != "$short_pid" ]; }
    wait_until 30 "pulse $n is over" pulse_over
  done
  sleep 4  # more than the limit after the last pulse
  kill -HUP "$board_pid"
  busy_now() { [ "$(grep -cx 'busy' "$work/board.log")" -ge "$rounds" ]; }
  wait_until 30 "the board is busy again" busy_now
  c rm "$dropin_dir/short-watchdog.conf"
  c systemctl daemon-reload
  if [ "$(main_pid)" != "$short_pid" ] || [ "$(prop NRestarts)" != "$short_restarts" ]; then
    vadok_lines "$mark"
    fail "with WatchdogSec=$1 the daemon was restarted during the pulses"
  fi
  c systemctl restart vadok
  echo "WatchdogSec=$1: warned once, three pulses of 2 s, not killed"
}
short_watchdog 3 3000000
short_watchdog 2500ms 2500000
