# shellcheck shell=bash
# The bus stalls in the middle of a heartbeat's read: the watchdog kills the daemon, and the
# restart is ready once the read returns.
with_dropin fast $'WatchdogSec=6\nRestartSec=1'
systemctl restart vadok
wait_until 20 "the service runs" active
pid=$(prop MainPID)
bus=$(systemctl show -P MainPID vadok-boot-bus)
cursor=$(journal_end)
kill -USR1 "$bus"
# A daemon killed in the middle of a bus transfer ends only when the transfer returns.
(sleep 15; kill -USR2 "$bus") &
wait_until 30 "the watchdog kills the daemon" vadok_logged "$cursor" 7 'Watchdog timeout'
wait_until 40 "the restart is ready" sh -c "systemctl is-active --quiet vadok && [ \"\$(systemctl show -P MainPID vadok)\" != $pid ]"
without_dropins
echo "killed by the watchdog: $(vadok_lines "$cursor" | grep -i -m1 watchdog)"
