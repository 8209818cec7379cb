# shellcheck shell=bash
# The single-instance guard both ways. (Restarts that fail, bounded by the start limit and
# then a failed unit, are the boot tier's folders scenario.)
# Set by the runner or its library (lib.sh):
: "${work:?}" "${leader:?}"
sim_env=(env LD_PRELOAD=/run/vadok-sim/libvadoksim.so VADOK_SIM_SOCKET=/run/vadok-sim/board.sock)
if c "${sim_env[@]}" /usr/sbin/vadok > "$work/by-hand.out" 2>&1; then
  fail "a vadok started by hand ran beside the service"
fi
grep -q 'VADOK Already Running' "$work/by-hand.out" || fail "a vadok by hand: $(cat "$work/by-hand.out")"
c systemctl stop vadok 2> /dev/null
nsenter --target "$leader" --mount --uts --ipc --net --pid --cgroup -- \
  "${sim_env[@]}" /usr/sbin/vadok > "$work/by-hand.out" 2>&1 &
by_hand=$!
# A daemon started by hand has nsenter outside the container as its parent, which must go
# first, or the container's process 1 waits for ever to see it reaped.
# The daemon goes first, then nsenter, so that no daemon stays in the container.
trap '[ -z "$by_hand" ] || { pkill -KILL -P "$by_hand"; kill -KILL "$by_hand"; } 2>/dev/null || true' EXIT
wait_until 30 "vadok by hand waits for edges" grep -q 'Waiting for GPIO triggers' "$work/by-hand.out"
# Beside it the service's daemon ends with status 1.
reset_failed
c systemctl start vadok 2> /dev/null || true
wait_until 30 "the service sees the vadok started by hand" journal_of_last_run_has 'VADOK Already Running'
exited() { [ "$(prop ExecMainStatus)" = 1 ]; }
wait_until 30 "the service's daemon ends with status 1" exited
c systemctl stop vadok
echo "beside a vadok started by hand: the service's daemon says so and ends with status 1"
# nsenter waits for its child, the daemon, and returns its status.
kill -TERM "$(pgrep -P "$by_hand")"
wait "$by_hand" || fail "vadok by hand did not end with status 0 on SIGTERM"
by_hand=
reset_failed
c systemctl start vadok
echo "the service refuses to run beside a vadok started by hand, and the reverse"

