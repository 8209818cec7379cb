# shellcheck shell=bash
# The chip goes under the running daemon: the service stops and is not restarted, whether
# the daemon's own exit on the hung-up line or the device unit's stop comes first.
active || fail "the service is not running before the scenario"
starts=$(journalctl -b -u vadok -o cat --no-pager | grep -c '^Starting vadok' || true)
cursor=$(journal_end)
chip_down
wait_until 10 "the service stops" sh -c '! systemctl is-active --quiet vadok'
sleep 7   # longer than RestartSec
state=$(prop ActiveState)
case $state in inactive | failed) ;; *) fail "the service is $state after the chip went" ;; esac
now_starts=$(journalctl -b -u vadok -o cat --no-pager | grep -c '^Starting vadok' || true)
[ "$now_starts" = "$starts" ] || fail "started again after the chip went"
echo "stopped ($state, $(prop Result)) and not restarted: $(vadok_lines "$cursor" | grep -m1 -i 'hang-up\|stopping' || true)"
