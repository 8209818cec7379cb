# The bus goes: the service stops, cleanly, and is not restarted.
active || fail "the service is not running before the scenario"
cursor=$(journal_end)
bus_down
wait_until 10 "the service stops" inactive
sleep 7   # longer than RestartSec
inactive || fail "the service is $(prop ActiveState) after the bus went"
[ -z "$(vadok_lines "$cursor" -p err)" ] || fail "lines at err after the bus went: $(vadok_lines "$cursor" -p err)"
bus_up
wait_until 20 "the service runs again" active
echo "stopped, not failed and not restarted when the bus went; started when it came back"
