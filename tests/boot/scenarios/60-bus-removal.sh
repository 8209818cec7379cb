# shellcheck shell=bash
# The bus goes: the service stops and is not restarted. A heartbeat's read that the going
# bus cuts short is an "I2C read error" at err, a real one, so lines at err are not counted.
active || fail "the service is not running before the scenario"
bus_down
wait_until 10 "the service stops" inactive
sleep 7   # longer than RestartSec
inactive || fail "the service is $(prop ActiveState) after the bus went"
[ "$(prop NRestarts)" = 0 ] || fail "restarted after the bus went"
bus_up
wait_until 20 "the service runs again" active
echo "stopped and not restarted when the bus went; started when it came back"
