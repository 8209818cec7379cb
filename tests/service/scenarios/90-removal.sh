# shellcheck shell=bash disable=SC2154
# Reinstall restarts; remove stops; purge leaves no unit and keeps a calibration folder that
# holds a file.
wait_until 30 "the service runs" c systemctl is-active --quiet vadok
before=$(c systemctl show -P InvocationID vadok)
reset_failed
c dpkg -i "/run/vadok-debs/$(basename "$amd64_deb")" > "$work/dpkg-reinstall.log" 2>&1 ||
  { cat "$work/dpkg-reinstall.log"; fail "reinstalling"; }
after=$(c systemctl show -P InvocationID vadok)
[ "$after" != "$before" ] && c systemctl is-active --quiet vadok || fail "reinstalling did not restart the service"
echo "reinstall: restarted"
c dpkg -r vadok > /dev/null 2>&1 || fail "dpkg -r"
[ "$(c systemctl is-active vadok || true)" = inactive ] || fail "removing did not stop the service"
c test ! -e /lib/systemd/system/vadok.service || fail "the unit file stays after removal"
echo "remove: stopped"
c rm -r "$dropin_dir" /etc/systemd/system/vadok.service
c sh -c 'rm -f /var/www/html/ramdisk/* && echo 1,2,3 > /var/www/html/CalFiles/sc.csv'
c dpkg -P vadok > /dev/null 2>&1 || fail "dpkg -P"
c systemctl daemon-reload
left=$(c systemctl list-unit-files --no-legend 'vadok*'; c find /etc/systemd /var/lib/systemd -name 'vadok*')
[ -z "$left" ] || fail "purging left: $left"
c test ! -e /var/www/html/ramdisk || fail "purging left the empty ramdisk folder"
c test -f /var/www/html/CalFiles/sc.csv || fail "purging removed the calibration folder that held a file"
echo "purge: no unit left; empty ramdisk folder removed, calibration folder with its file kept"
