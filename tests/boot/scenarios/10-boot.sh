# Booted with the chip and the bus there: the service started by its device units during
# the boot, ready, with no failed start, and the heartbeats answered.
wait_until 30 "the service is active" active
[ "$(prop NRestarts)" = 0 ] || fail "restarted $(prop NRestarts) times during the boot"
# Started by the boot before the scenarios did anything, and ready (Type=notify) without them.
began=$(prop InactiveExitTimestampMonotonic)
started=$(prop ActiveEnterTimestampMonotonic)
runner=$(systemctl show -P ExecMainStartTimestampMonotonic vadok-boot-scenarios)
[ "$began" -gt 0 ] && [ "$began" -lt "$runner" ] || fail "not started by the boot ($began, $runner)"
[ -z "$(journalctl -b -u vadok -p err -o cat --no-pager)" ] || fail "lines at err during the boot"
answered() { [ "$(vadok_lines "" | grep -cF "$heartbeat_msg")" -ge 3 ]; }
wait_until 30 "three heartbeats are answered" answered
echo "started at $((began / 1000)) ms, ready at $((started / 1000)) ms, the scenarios began at $((runner / 1000)) ms; no restart, heartbeats answered"
