# shellcheck shell=bash
# The web server's user (www-data, base-passwd's) in the vadok group writes sets.csv and the
# pulse request in the ramdisk folder with the package's modes, and the daemon takes both:
# the settings go to the MSP, the request is deleted and line 17 rises. What the daemon writes
# is readable by that user.
# Set by its library (guest/lib.sh):
: "${ramdisk:?}" "${calfiles:?}" "${buslog:?}"
active || fail "the service is not running before the scenario"
id -nG www-data | grep -qw vadok || fail "www-data is not in the group vadok: $(id -nG www-data)"
[ "$(stat -c '%a %U %G' "$ramdisk")" = "2770 root vadok" ] || fail "the ramdisk folder is $(stat -c '%a %U %G' "$ramdisk")"
[ "$(stat -c '%a %U %G' "$calfiles")" = "2750 www-data vadok" ] || fail "the calibration folder is $(stat -c '%a %U %G' "$calfiles")"
as_web() { runuser -u www-data -- sh -c "$1"; }
rm -f "$ramdisk/sets.csv"
mark=$(bus_lines)
as_web "printf '9,8,7\n' > $ramdisk/sets.csv" || fail "www-data cannot write sets.csv"
[ "$(stat -c '%U %G' "$ramdisk/sets.csv")" = "www-data vadok" ] || fail "sets.csv is $(stat -c '%U %G' "$ramdisk/sets.csv")"
wait_until 10 "the web user's settings reach the MSP" sh -c "tail -n +$((mark + 1)) $buslog | grep -q '^W 20 9,8,7,0,'"
as_web "cat $ramdisk/status.csv > /dev/null" || fail "www-data cannot read status.csv ($(stat -c '%a %U %G' "$ramdisk/status.csv"))"
[ "$(stat -c '%G' "$ramdisk/status.csv")" = vadok ] || fail "status.csv's group is $(stat -c %G "$ramdisk/status.csv")"
value=$(sim_attr 17 value)
as_web ": > $ramdisk/gpio17.txt" || fail "www-data cannot write gpio17.txt"
wait_until 5 "line 17 rises" sh -c "[ \$(cat $value) = 1 ]"
[ ! -e "$ramdisk/gpio17.txt" ] || fail "the pulse request is still there"
wait_until 5 "line 17 is low again" sh -c "[ \$(cat $value) = 0 ]"
echo "www-data's sets.csv ($(stat -c %a "$ramdisk/sets.csv")) went to the MSP, its pulse request ($(id -nG www-data)) was taken; status.csv $(stat -c '%a %U %G' "$ramdisk/status.csv")"
