# shellcheck shell=bash
# Booted without the chip and the bus: nothing starts the service, no unit failed, no job
# waits for a device, no line about vadok at err, and nothing more a minute after the boot.
booted=$(systemctl show -P ExecMainStartTimestampMonotonic vadok-boot-scenarios)
quiet() {
  inactive || fail "the service is $(prop ActiveState)"
  [ "$(prop InactiveExitTimestampMonotonic)" = 0 ] || fail "the service was started"
  [ -z "$(systemctl --failed --no-legend)" ] || fail "failed units: $(systemctl --failed --no-legend)"
  [ -z "$(systemctl list-jobs --no-legend | grep ' vadok\.')" ] || fail "a job waits: $(systemctl list-jobs --no-legend)"
  [ -z "$(journalctl -b -u vadok -o cat --no-pager)" ] || fail "the service's journal: $(journalctl -b -u vadok -o cat --no-pager)"
  [ -z "$(journalctl -b -p err -o cat --no-pager | grep -i vadok)" ] || fail "lines at err: $(journalctl -b -p err -o cat --no-pager | grep -i vadok)"
}
[ ! -e /dev/gpiochip0 ] && [ ! -e /dev/i2c-1 ] || fail "a node is there: $(ls /dev/gpiochip* /dev/i2c-* 2>&1)"
quiet
# A minute from the end of the boot.
wait_s=$(awk -v b="$booted" -v u="$(cut -d' ' -f1 /proc/uptime)" 'BEGIN { w = 60 - (u - b / 1e6); print (w > 0 ? w : 0) }')
sleep "$wait_s"
quiet
named=$(journalctl -b -o cat --no-pager | grep -i vadok | grep -vc 'vadok-boot\|vadok\.scenarios' || true)
echo "the boot's journal names vadok in $named lines, the tier's own units and options aside"
echo "a minute after the boot: inactive, never started, no failed unit, no job, no line of the service"
