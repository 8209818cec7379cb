# shellcheck shell=bash
# The running service: its user, groups and rights, status.csv for the web server, a pulse.
# Set by the runner or its library (lib.sh):
: "${status:?}" "${work:?}"
three_heartbeats() { [ "$(heartbeats)" -ge 3 ]; }
wait_until 30 "heartbeats reach the journal" three_heartbeats
pid=$(main_pid)
vadok_uid=$(c id -u vadok)
grep -Eq "^Uid:\s+$vadok_uid\s+$vadok_uid\s+$vadok_uid\s+$vadok_uid$" "/proc/$pid/status" || fail "the main process does not run as vadok"
for cap in CapEff CapPrm CapBnd CapAmb; do
  grep -Eq "^$cap:\s+0+$" "/proc/$pid/status" || fail "$cap of the main process is not 0"
done
grep -Eq '^NoNewPrivs:\s+1$' "/proc/$pid/status" || fail "the main process may gain privileges"
groups=$(awk '/^Groups:/ { $1 = ""; print }' "/proc/$pid/status")
for g in gpio i2c vadok; do
  gid=$(c getent group "$g" | cut -d: -f3)
  echo " $groups " | grep -q " $gid " || fail "the main process is not in group $g"
done
echo "main process $pid: user vadok, groups gpio i2c vadok, CapEff 0"

wait_until 30 "status.csv is written" c test -s "$status"
[ "$(c stat -c '%U:%G %a' "$status")" = "vadok:vadok 640" ] || fail "status.csv is $(c stat -c '%U:%G %a' "$status")"
values=$(as_web cat "$status" | tr ',' '\n' | wc -l)
[ "$values" -eq 80 ] || fail "status.csv read by www-data holds $values values"
echo "journal: $(heartbeats) heartbeats; status.csv: 80 values, readable by www-data"

as_web sh -c ': > /var/www/html/ramdisk/gpio17.txt'
pulsed() { awk '/^set_value 17 1$/ { high = 1 } high && /^set_value 17 0$/ { low = 1 } END { exit !low }' "$work/board.log"; }
wait_until 30 "the pulse request is served" pulsed
wait_until 30 "the pulse request is deleted" c test ! -e /var/www/html/ramdisk/gpio17.txt
echo "gpio17.txt from www-data: line 17 HIGH then LOW, file deleted"

