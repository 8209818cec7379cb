# shellcheck shell=bash
# The chip and the bus appear; the daemon ends when the chip goes (its lines hang up). Who
# starts and stops the service is the device units' part, which a container does not have:
# here systemctl does it.
# Set by the runner or its library (lib.sh):
: "${chip_numbers:?}" "${bus_numbers:?}" "${heartbeat_msg:?}" "${board_pid:?}"
appear gpiochip0 "$chip_numbers" gpio
appear i2c-1 "$bus_numbers" i2c
c systemctl start vadok || fail "systemctl start with the chip and the bus there"
wait_until 30 "the new service serves heartbeats" journal_of_last_run_has "$heartbeat_msg"
echo "chip and bus there: started, ready, heartbeats in the journal"

c rm /dev/gpiochip0
kill -USR2 "$board_pid"
ended() { [ "$(prop ExecMainStatus)" = 1 ] && [ "$(c systemctl is-active vadok || true)" != active ]; }
wait_until 30 "the daemon ends once the chip has gone" ended
journal_of_last_run_has 'event descriptor reported an error or hang-up → stopping' ||
  fail "the daemon's last line does not say that the line hung up"
c systemctl stop vadok
echo "chip gone: the daemon ended with status 1 on the hung-up line"
appear gpiochip0 "$chip_numbers" gpio
reset_failed
c systemctl start vadok || fail "systemctl start with the chip back"
echo "chip back: started again"
