# shellcheck shell=bash
# The chip, then the bus: nothing starts on the chip alone; the service starts once udev has
# given the bus its group, with no failed start. Then the bus first and the chip after. Each
# node is root-only for its first 2 s (60-vadok-boot-slow.rules), seen here.
touch /run/vadok-boot-slow-udev
# The bus goes first, so that the daemon holds no line of the chip when it goes: gpio-sim
# on this kernel does not free a chip's number while a line was held at its removal, and
# the chip would come back as gpiochip1 (90-chip-removal, last, removes it under the daemon).
bus_down
wait_until 10 "the service stops" inactive
chip_down
systemctl reset-failed vadok 2>/dev/null || true
cursor=$(journal_end)
chip_up
[ "$(stat -c %G /dev/gpiochip0)" = root ] || fail "the chip's group is $(stat -c %G /dev/gpiochip0) as it appears"
sleep 5
inactive || fail "the service is $(prop ActiveState) with the chip alone"
[ -z "$(systemctl list-jobs --no-legend | grep ' vadok\.service ')" ] || fail "a job waits: $(systemctl list-jobs --no-legend)"
[ -z "$(vadok_lines "$cursor")" ] || fail "journal lines with the chip alone: $(vadok_lines "$cursor")"
[ "$(stat -c %G /dev/gpiochip0)" = gpio ] || fail "the chip's group is $(stat -c %G /dev/gpiochip0)"
bus_up
wait_until 5 "the bus appears" test -e /dev/i2c-1
[ "$(stat -c %G /dev/i2c-1)" = root ] || fail "the bus's group is $(stat -c %G /dev/i2c-1) as it appears"
wait_until 20 "the service runs" active
[ "$(prop NRestarts)" = 0 ] || fail "restarted $(prop NRestarts) times"
[ -z "$(vadok_lines "$cursor" 3)" ] || fail "lines at err: $(vadok_lines "$cursor" 3)"
vadok_lines "$cursor" | grep -q 'Failed to open' && fail "a start on a raw node"
[ "$(stat -c %G /dev/i2c-1)" = i2c ] || fail "the bus's group is $(stat -c %G /dev/i2c-1)"
# The other order.
bus_down
chip_down
wait_until 10 "the service stops" inactive
cursor=$(journal_end)
bus_up
sleep 5
inactive || fail "the service is $(prop ActiveState) with the bus alone"
[ -z "$(vadok_lines "$cursor")" ] || fail "journal lines with the bus alone: $(vadok_lines "$cursor")"
chip_up
[ "$(stat -c %G /dev/gpiochip0)" = root ] || fail "the chip's group is $(stat -c %G /dev/gpiochip0) as it appears"
wait_until 20 "the service runs" active
[ "$(prop NRestarts)" = 0 ] || fail "restarted $(prop NRestarts) times"
[ -z "$(vadok_lines "$cursor" 3)" ] || fail "lines at err: $(vadok_lines "$cursor" 3)"
rm /run/vadok-boot-slow-udev
echo "chip then bus, bus then chip: started once each, after udev, no failed start"
