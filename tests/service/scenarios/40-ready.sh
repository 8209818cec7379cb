# shellcheck shell=bash
# Ready when systemctl start returns. (A daemon hung in a bus read, killed by the watchdog and
# restarted, is the boot tier's watchdog scenario, on the real kernel's bus.)
# The board prints each line request and the bus address as it arrives, before its answer;
# the daemon reports READY=1 after the last of them, so they are all there when start returns.
# Set by the runner or its library (lib.sh):
: "${work:?}"
c systemctl stop vadok
board_mark=$(wc -l < "$work/board.log")
reset_failed
c systemctl start vadok
tail -n +"$((board_mark + 1))" "$work/board.log" > "$work/board-at-start.log"
for call in 'line_handle 17' 'line_event 4' 'line_event 27' 'line_event 22' 'i2c_slave 0x71'; do
  grep -q "^call $call" "$work/board-at-start.log" || { cat "$work/board-at-start.log"; fail "systemctl start returned before \"$call\""; }
done
echo "systemctl start returned after the line requests and the bus address"
