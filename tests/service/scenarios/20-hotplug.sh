# shellcheck shell=bash disable=SC2154
# The chip and the bus appear, one after the other; the chip goes and comes back.
appear gpiochip0 "$chip_numbers" gpio
sleep 2
[ "$(c systemctl is-active vadok || true)" = inactive ] || fail "vadok.service started with the chip but no bus"
appear i2c-1 "$bus_numbers" i2c
wait_until "vadok.service starts once the bus is there too" c systemctl is-active --quiet vadok
wait_until "the new service serves heartbeats" journal_of_last_run_has "$heartbeat_msg"
echo "chip, then bus 2 s later: started by vadok.path, heartbeats in the journal"

# The chip goes away: its lines hang up, the daemon ends, and the restart is skipped.
mark=$(journal_end)
c rm /dev/gpiochip0
kill -USR2 "$board_pid"
gone() { [ "$(c systemctl is-active vadok || true)" = inactive ]; }
wait_until "vadok.service stops once the chip has gone" gone
stopped_at=$(prop ExecMainStartTimestampMonotonic)
sleep 12
gone || fail "vadok.service is $(c systemctl is-active vadok) after the chip went"
[ "$(prop ExecMainStartTimestampMonotonic)" = "$stopped_at" ] || fail "vadok started again without the chip"
lines=$(vadok_lines "$mark" | wc -l)
[ "$lines" -le 8 ] || { vadok_lines "$mark"; fail "the chip's going gave $lines journal lines about vadok"; }
echo "chip gone: the daemon ended, the restart was skipped, inactive 12 s later; $lines journal lines"
appear gpiochip0 "$chip_numbers" gpio
wait_until "vadok.service starts when the chip is back" c systemctl is-active --quiet vadok
echo "chip back: started again"

