# shellcheck shell=bash
# The journal's priorities on the booted board as shipped: the missing sets.csv at warning, a
# calibration file that cannot be opened (a real failure) at err, nothing else at err, and
# none of the daemon's progress (standard output goes to /dev/null).
# Set by its library (guest/lib.sh):
: "${ramdisk:?}" "${calfiles:?}" "${heartbeat_msg:?}"
active || fail "the service is not running before the scenario"
cursor=$(journal_end)
rm -f "$ramdisk/sets.csv" "$calfiles"/*.csv
wait_until 10 "a heartbeat warns of the missing sets.csv" vadok_logged "$cursor" 4 'sets.csv not found'
printf '1,2,3\n' > "$ramdisk/sets.csv"
raise 27
wait_until 10 "the download fails to open sc.csv" vadok_logged "$cursor" 7 'Failed to open sc.csv'
lower 27
sleep 2   # the heartbeats' lines of this time, given sets.csv again
# The service's lines at exactly PRIORITY (a number).
at() { vadok_levelled "$cursor" | sed -n "s/^$1 //p"; }
err=$(at 3)
warning=$(at 4)
info=$(at 6)
[ "$err" = "Failed to open sc.csv for reading" ] || fail "at err: $err"
[ -n "$warning" ] && [ -z "$(grep -v '^Warning: sets.csv not found, using default values$' <<< "$warning")" ] || fail "at warning: $warning"
[ -z "$info" ] || fail "as shipped, lines at info: $(head -5 <<< "$info")"
[ -z "$(at 0; at 1; at 2)" ] || fail "above err: $(at 0; at 1; at 2)"
echo "err: $err; warning: $(sort -u <<< "$warning"); at info: none, as shipped"
