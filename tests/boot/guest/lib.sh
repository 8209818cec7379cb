# shellcheck shell=bash disable=SC2034
# Helpers of the boot scenarios (sourced by run-scenarios). Each scenario runs in a subshell:
# fail ends that scenario only.
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
fail() {
  echo "FAILED: $*"
  echo "--- the service's journal, last lines:"
  journalctl -u vadok -n 25 -o short-monotonic --no-pager || true
  exit 1
}
# nap SECONDS: a pause without starting a process (read's timeout on a pipe that nothing
# writes to); under TCG each process started costs the guest a good part of its processor.
exec {nap_fd}<> <(:)
nap() { read -r -t "$1" -u "$nap_fd" || true; }
# wait_until SECONDS DESCRIPTION COMMAND...: COMMAND until it succeeds, for SECONDS of the clock
# (a systemctl call alone takes a good part of a second under TCG): every 0.1 s for the first
# second, then every 0.5 s, as each try (journalctl, systemctl) costs the guest more processor
# than the shorter pause would gain.
wait_until() {
  local limit=$1 what=$2 tries=0
  shift 2
  local end=$((SECONDS + limit))
  while [ "$SECONDS" -lt "$end" ]; do
    "$@" > /dev/null 2>&1 && return 0
    tries=$((tries + 1))
    if [ "$tries" -le 10 ]; then nap 0.1; else nap 0.5; fi
  done
  fail "timed out after $limit s waiting until $what"
}
prop() { systemctl show -P "$1" vadok; }
active() { [ "$(prop ActiveState)" = active ]; }
inactive() { [ "$(prop ActiveState)" = inactive ]; }
failed() { [ "$(prop ActiveState)" = failed ]; }
journal_end() { journalctl -n 0 --show-cursor --no-pager | sed -n 's/^-- cursor: //p'; }
# vadok_levelled CURSOR: "PRIORITY MESSAGE" for each line about the service after CURSOR (an
# empty CURSOR: since the boot), its own and the service manager's about it. Read without
# journalctl's matches (-u, -p): with them, --after-cursor leaves out the first entry that
# matches (systemd 252), and a single line at err went unseen. A wait on the journal takes
# the cursor before what it waits for, and reads all that came after it at each try.
vadok_levelled() {
  local from=(-b)
  [ -z "$1" ] || from=(--after-cursor="$1")
  journalctl "${from[@]}" -o export --output-fields=PRIORITY,MESSAGE,_SYSTEMD_UNIT,UNIT --no-pager |
    awk -v RS= -F '\n' '{
      p = ""; m = ""; ours = 0
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^PRIORITY=/) p = substr($i, 10)
        else if ($i ~ /^MESSAGE=/) m = substr($i, 9)
        else if ($i == "_SYSTEMD_UNIT=vadok.service" || $i == "UNIT=vadok.service") ours = 1
      }
      if (ours) print p, m
    }'
}
# vadok_lines CURSOR [LEVEL]: the lines about vadok after CURSOR, at LEVEL (0 to 7) or more urgent.
vadok_lines() { vadok_levelled "$1" | awk -v most="${2:-7}" '$1 <= most { sub(/^[0-9]+ /, ""); print }'; }
# vadok_logged CURSOR LEVEL TEXT: whether such a line holds TEXT.
vadok_logged() { vadok_lines "$1" "$2" | grep -qF -- "$3"; }
heartbeat_msg='GPIO4 rising edge detected → do I2C transaction'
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
# recover: back to the service running on both nodes, after a scenario that failed.
recover() {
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
