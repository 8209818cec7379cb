# shellcheck shell=bash disable=SC2034
# (sourced after tests/service/run-container's state, which sets the variables these helpers use)
# Helpers of the service scenarios, after tests/lib/scenario.sh: tests/service/run-container
# sources this file, and tests/lib/run-scenarios before each scenario, in a shell of its own.
# Set before it: the tree, and the message of a heartbeat (tests/lib/scenario.sh); by the
# runner's state: the container's process 1, the service's cgroup and the stand-ins' numbers.
: "${root:?}" "${heartbeat_msg:?}"
declare -g leader service_cg chip_numbers bus_numbers amd64_deb

# What a failure prints after its message: the service's journal, once there is a container.
fail_context() {
  [ -n "${leader:-}" ] || return 0
  echo "--- the service's journal, last lines:"
  c journalctl -u vadok -n 20 -o short-monotonic --no-pager || true
}
# The journal helpers of the library read the container's.
on_system=(c)
# c COMMAND...: runs COMMAND inside the container, as root.
c() { nsenter --target "$leader" --mount --uts --ipc --net --pid --cgroup -- "$@"; }
prop() { c systemctl show -P "$1" vadok; }
main_pid() { head -1 "$service_cg/cgroup.procs"; }
# journal_of_last_run_has TEXT: the journal of the service's latest run holds TEXT.
journal_of_last_run_has() {
  c journalctl -o cat --no-pager _SYSTEMD_INVOCATION_ID="$(prop InvocationID)" | grep -qF "$1"
}
heartbeats() { c journalctl -u vadok -o cat --no-pager | grep -c "$heartbeat_msg"; }
status=/var/www/html/ramdisk/status.csv
sets=/var/www/html/ramdisk/sets.csv
dropin_dir=/etc/systemd/system/vadok.service.d
as_web() { c setpriv --reuid=www-data --regid=www-data --init-groups "$@"; }
# appear NAME NUMBERS GROUP: the node as udev leaves it, in one step (made aside, then renamed).
appear() {
  c mknod -m 0660 "/dev/.$1.new" c "${2%%:*}" "${2##*:}"
  c chgrp "$3" "/dev/.$1.new"
  c mv "/dev/.$1.new" "/dev/$1"
}
# with_dropin: the simulated board's drop-in in place, the unit reloaded.
with_dropin() {
  c mkdir -p "$dropin_dir"
  c tee "$dropin_dir/simulated-board.conf" < "$root/tests/service/simulated-board.conf" > /dev/null
  c systemctl daemon-reload
}
# reset_failed: the unit's failed state and start count reset. An inactive unit that nothing
# refers to is not loaded, and has none to reset: systemctl says so and fails.
reset_failed() { c systemctl reset-failed vadok 2> /dev/null || true; }
# recover: back to the service running on the simulated board with its drop-in, after a
# scenario that failed part of the way.
recover() {
  c pkill -KILL -x vadok || true  # one started by hand, too
  c test -e /dev/gpiochip0 || appear gpiochip0 "$chip_numbers" gpio
  c test -e /dev/i2c-1 || appear i2c-1 "$bus_numbers" i2c
  c test -d /var/www/html/ramdisk || c mv /var/www/html/ramdisk.aside /var/www/html/ramdisk
  c dpkg -s vadok > /dev/null 2>&1 || c dpkg -i "/run/vadok-debs/$(basename "$amd64_deb")" > /dev/null 2>&1
  with_dropin
  reset_failed
  c systemctl restart vadok
}
# status_as_directory: a directory where status.csv stands, so that the daemon's next write of
# it fails. The daemon may put its file back between the removal and the mkdir (a heartbeat
# renames its new file into place), so both are tried again until the mkdir wins.
status_as_directory() {
  c timeout 10 sh -c "until rm -f $status && mkdir $status 2>/dev/null; do sleep 0.01; done" ||
    fail "no directory could be put at $status"
}
