# shellcheck shell=bash disable=SC2034
# Helpers of the service scenarios (tests/service/run-container sources this file). Each
# scenario runs in a subshell of the runner: fail ends that scenario only.
# Set by the runner: the tree (before it sources this), the container's process 1 and the
# service's cgroup (once the container runs).
: "${root:?}"
declare -g leader service_cg

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
fail() {
  echo "FAILED: $*" >&2
  if [ -n "${leader:-}" ]; then
    echo "--- the service's journal, last lines:" >&2
    c journalctl -u vadok -n 20 -o short-monotonic --no-pager >&2 || true
  fi
  exit 1
}
# wait_until DESCRIPTION COMMAND...: runs COMMAND every 0.1 s until it succeeds, for 30 s at most.
wait_until() {
  local what=$1
  shift
  for _ in $(seq 300); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "timed out waiting until $what"
}
wait_until_long() {  # as wait_until, for 60 s
  local what=$1
  shift
  for _ in $(seq 600); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "timed out waiting until $what"
}
# c COMMAND...: runs COMMAND inside the container, as root.
c() { nsenter --target "$leader" --mount --uts --ipc --net --pid --cgroup -- "$@"; }
prop() { c systemctl show -P "$1" vadok; }
main_pid() { head -1 "$service_cg/cgroup.procs"; }
# journal_end: the cursor of the journal's end now. vadok_lines CURSOR: the journal's lines
# about vadok after CURSOR, the service manager's included.
journal_end() { c journalctl -n 0 --show-cursor --no-pager | sed -n 's/^-- cursor: //p'; }
vadok_lines() { c journalctl --after-cursor="$1" -o cat --no-pager -u vadok.service; }
# journal_of_last_run_has TEXT: the journal of the service's latest run holds TEXT.
journal_of_last_run_has() {
  c journalctl -o cat --no-pager _SYSTEMD_INVOCATION_ID="$(prop InvocationID)" | grep -qF "$1"
}
heartbeat_msg='GPIO4 rising edge detected → do I2C transaction'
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
