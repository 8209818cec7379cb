# shellcheck shell=bash disable=SC2154
# The single-instance guard both ways, and the restarts bounded by the start limit.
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
wait_until "vadok by hand waits for edges" grep -q 'Waiting for GPIO triggers' "$work/by-hand.out"
# Beside it the service's daemon ends with status 1 at every start: restarted 5 s later,
# four times, then failed.
reset_failed
mark=$(journal_end)
c systemctl start vadok 2> /dev/null || true
wait_until "the service sees the vadok started by hand" journal_of_last_run_has 'VADOK Already Running'
failed() { [ "$(c systemctl is-failed vadok || true)" = failed ]; }
wait_until_long "the unit is failed after its restarts" failed
vadok_lines "$mark" | grep -q 'Start request repeated too quickly' || fail "the unit failed, but not on its start limit"
runs=$(vadok_lines "$mark" | grep -c 'VADOK Already Running' || true)
[ "$runs" = 5 ] || fail "the daemon ran $runs times before the unit failed"
c systemctl --failed --no-legend --no-pager | grep -q 'vadok.service' || fail "systemctl --failed does not list vadok"
sleep 6
failed || fail "the failed unit was started again"
echo "beside a vadok started by hand: status 1 at each of $runs starts in a row, then failed (start limit, in systemctl --failed)"
# nsenter waits for its child, the daemon, and returns its status.
kill -TERM "$(pgrep -P "$by_hand")"
wait "$by_hand" || fail "vadok by hand did not end with status 0 on SIGTERM"
by_hand=
reset_failed
c systemctl start vadok
echo "the service refuses to run beside a vadok started by hand, and the reverse"

