# shellcheck shell=bash
# systemctl stop during a pulse, with the daemon's real 2 s sleep: the pulse is ended, line
# 17 is seen LOW while the daemon still holds it (a released gpio-sim line goes back to its
# pull, so only a sample taken while held shows it), and the daemon exits 0 within
# TimeoutStopSec. The daemon closes the bus before the chip; the bus takes half a second to
# close here, so that the time between LOW and the release is not too short to be sampled.
# Set by its library (guest/lib.sh):
: "${ramdisk:?}"
active || fail "the service is not running before the scenario"
touch /run/vadok-boot-bus.slow-release
watch=/tmp/line17
vadok-boot-line-watch 17 "$(sim_attr 17 value)" 30 > "$watch" &
watcher=$!
wait_until 5 "the watcher sees line 17 held" grep -q '^[0-9.]* held-low set_gpio17$' "$watch"
: > "$ramdisk/gpio17.txt"
wait_until 5 "the pulse begins" grep -q ' held-high ' "$watch"
asked=$(now)
systemctl stop vadok
took=$(elapsed "$asked")
wait "$watcher" || fail "the watcher failed"
sed 's/^/  /' "$watch"
# After the stop was asked: still high, then low while held, then free.
after=$(awk -v t="$asked" '$1 >= t { print $2 }' "$watch" | tr '\n' ' ')
before=$(awk -v t="$asked" '$1 < t { s = $2 } END { print s }' "$watch")
[ "$before" = held-high ] || fail "line 17 was $before when the stop was asked"
[[ "$after" == "held-low free-low " ]] || fail "after the stop was asked, line 17 went: $after"
[ "$(prop Result)" = success ] && [ "$(prop ExecMainStatus)" = 0 ] || fail "ended with $(prop Result), status $(prop ExecMainStatus)"
limit=$(systemd-analyze timespan "$(prop TimeoutStopUSec)" | sed -n 's/^ *μs: //p')
awk -v t="$took" -v l="$limit" 'BEGIN { exit !(t * 1e6 < l) }' || fail "the stop took $took s, TimeoutStopSec is $((limit / 1000000)) s"
rm /run/vadok-boot-bus.slow-release
systemctl start vadok
wait_until 20 "the service runs again" active
echo "stopped in $took s (TimeoutStopSec $((limit / 1000000)) s), status 0; line 17: $before, then $after"
