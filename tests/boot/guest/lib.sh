# shellcheck shell=bash disable=SC2034
# Helpers of the boot scenarios, after tests/lib/scenario.sh (tests/lib/run-scenarios sources
# both in each scenario's shell).
# What a failure prints after its message.
fail_context() {
  echo "--- the service's journal, last lines:"
  journalctl -u vadok -n 25 -o short-monotonic --no-pager || true
}
# A wait's tries after its first second, every 0.5 s: under TCG each (journalctl, systemctl)
# costs the guest more processor than a shorter pause would gain.
wait_pause=0.5
bare=no
[ ! -e /etc/vadok-boot/bare ] || bare=yes
# Each of the board's scenarios begins with the unit's start counter at zero: its start
# limit (five a minute) counts the scenarios before as well, and a scenario that has the
# service restarted (the watchdog's) met it once, after the upgrade's restarts.
before_scenario() {
  [ "$bare" = yes ] || systemctl reset-failed vadok > /dev/null 2>&1 || true
}
prop() { systemctl show -P "$1" vadok; }
active() { [ "$(prop ActiveState)" = active ]; }
inactive() { [ "$(prop ActiveState)" = inactive ]; }
failed() { [ "$(prop ActiveState)" = failed ]; }
board=/usr/local/lib/vadok-boot/board
chip_up() { "$board" chip-up; }
chip_down() { "$board" chip-down; }
bus_up() { systemctl start vadok-boot-bus; }
bus_down() { systemctl stop vadok-boot-bus; }
dropin=/etc/systemd/system/vadok.service.d
# with_dropin NAME TEXT: a drop-in of the service, the units reloaded.
with_dropin() {
  mkdir -p "$dropin"
  printf '[Service]\n%s\n' "$2" > "$dropin/$1.conf"
  systemctl daemon-reload
}
without_dropins() { rm -rf "$dropin"; systemctl daemon-reload; }
ramdisk=/var/www/html/ramdisk
calfiles=/var/www/html/CalFiles
# What the MSP side of the bus sent and got, one line a transfer (vadok-boot-bus).
buslog=/run/vadok-boot-bus.log
# bus_after LINES: the bus's log after its first LINES lines.
bus_after() { tail -n +$(($1 + 1)) "$buslog"; }
bus_lines() { wc -l < "$buslog"; }
# sim_attr LINE ATTRIBUTE: gpio-sim's file of that line of the chip (pull, value).
sim_attr() { echo /sys/devices/platform/gpio-sim.*/gpiochip0/sim_gpio"$1"/"$2"; }
raise() { echo pull-up > "$(sim_attr "$1" pull)"; }
lower() { echo pull-down > "$(sim_attr "$1" pull)"; }
# The heartbeats every 500 ms held back, for a scenario that counts the transfers itself.
heartbeats_off() { systemctl stop vadok-boot-heartbeats; lower 4; }
heartbeats_on() { systemctl start vadok-boot-heartbeats; }
# The scenarios of the boot without the chip and the bus; the other boot runs the rest.
bare_scenarios=(no-hardware)
both_nodes() { [ -e /dev/gpiochip0 ] && [ -e /dev/i2c-1 ]; }
# recover: back to the service running on both nodes, after a scenario that failed (none in
# the boot without the hardware).
recover() {
  [ "$bare" = no ] || return 0
  without_dropins
  heartbeats_on
  rm -f /run/vadok-boot-bus.slow-release /run/vadok-boot-slow-udev
  [ -d /var/www/html/ramdisk ] || mv /var/www/html/ramdisk.aside /var/www/html/ramdisk
  local bus
  bus=$(systemctl show -P MainPID vadok-boot-bus)
  [ "$bus" = 0 ] || kill -USR2 "$bus" 2>/dev/null || true   # kill 0 would signal this shell's group
  [ -e /dev/gpiochip0 ] || chip_up
  [ -e /dev/i2c-1 ] || bus_up
  systemctl reset-failed vadok || true
  systemctl start vadok
}
