# Booted with the chip and the bus there: the service started by its device units during
# the boot, ready, with no failed start, and the heartbeats answered.
wait_until 30 "the service is active" active
[ "$(prop NRestarts)" = 0 ] || fail "restarted $(prop NRestarts) times during the boot"
# Started before the scenarios did anything: the boot started it, and it was ready (Type=notify).
started=$(prop ActiveEnterTimestampMonotonic)
runner=$(systemctl show -P ExecMainStartTimestampMonotonic vadok-boot-scenarios)
[ "$started" -gt 0 ] && [ "$started" -lt "$runner" ] || fail "not ready before the boot ended ($started, $runner)"
[ -z "$(journalctl -b -u vadok -p err -o cat --no-pager)" ] || fail "lines at err during the boot"
wait_until 30 "three heartbeats are answered" sh -c "[ \$(journalctl -b -u vadok -o cat --no-pager | grep -cF '$heartbeat_msg') -ge 3 ]"
echo "active $(( (runner - started) / 1000 )) ms before the scenarios began, no restart, heartbeats answered"
