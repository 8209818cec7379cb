# shellcheck shell=bash disable=SC2154
# Ready when systemctl start returns; a daemon hung in a status read is killed by the
# watchdog and restarted.
# The board prints each line request and the bus address as it arrives, before its answer;
# the daemon reports READY=1 after the last of them, so they are all there when start returns.
c systemctl stop vadok
board_mark=$(wc -l < "$work/board.log")
reset_failed
c systemctl start vadok
tail -n +"$((board_mark + 1))" "$work/board.log" > "$work/board-at-start.log"
for call in 'line_handle 17' 'line_event 4' 'line_event 27' 'line_event 22' 'i2c_slave 0x71'; do
  grep -q "^call $call" "$work/board-at-start.log" || { cat "$work/board-at-start.log"; fail "systemctl start returned before \"$call\""; }
done
echo "systemctl start returned after the line requests and the bus address"

# A status read that never returns: no more WATCHDOG=1, so the service manager kills the
# daemon and starts it again.
hung_pid=$(main_pid)
restarts=$(prop NRestarts)
mark=$(journal_end)
kill -USR1 "$board_pid"
restarted() { [ "$(prop NRestarts)" -gt "$restarts" ] && c systemctl is-active --quiet vadok; }
wait_until_long "the watchdog restarts the hung daemon" restarted
[ "$(main_pid)" != "$hung_pid" ] || fail "the hung daemon still runs"
vadok_lines "$mark" | grep -q 'Watchdog timeout' || { vadok_lines "$mark"; fail "no watchdog timeout in the journal"; }
wait_until "the restarted daemon serves heartbeats" journal_of_last_run_has "$heartbeat_msg"
last_level=$(grep '^level 17 ' "$work/board.log" | tail -1 || true)
[ "$last_level" = "level 17 0" ] || fail "line 17 after the restart: $last_level"
echo "hung in a status read: killed by the watchdog, restarted, heartbeats again, line 17 LOW"

