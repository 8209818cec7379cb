# The bus stalls in the middle of a heartbeat's read: the watchdog kills the daemon, and the
# restart is ready once the read returns.
with_dropin fast $'WatchdogSec=6\nRestartSec=1'
systemctl restart vadok
wait_until 20 "the service runs" active
pid=$(prop MainPID)
bus=$(systemctl show -P MainPID vadok-boot-bus)
cursor=$(journal_end)
kill -USR1 "$bus"
wait_until 30 "the watchdog kills the daemon" sh -c "[ \"\$(systemctl show -P MainPID vadok)\" != $pid ]"
vadok_lines "$cursor" | grep -qi 'watchdog' || fail "no watchdog line in the journal"
kill -USR2 "$bus"
wait_until 30 "the restart is ready" active
[ "$(prop MainPID)" != "$pid" ] || fail "the same process runs"
without_dropins
echo "killed by the watchdog: $(vadok_lines "$cursor" | grep -i -m1 watchdog)"
