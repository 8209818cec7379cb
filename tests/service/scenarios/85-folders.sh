# shellcheck shell=bash disable=SC2154
# A start without the ramdisk folder fails, visibly: systemctl start non-zero, a line at err
# naming the folder, retried up to the start limit, then failed and in systemctl --failed.
# The restarts come 1 s apart here (a drop-in): their spacing is not under test.
c systemctl stop vadok
c mv /var/www/html/ramdisk /var/www/html/ramdisk.aside
c tee "$dropin_dir/restart-soon.conf" > /dev/null <<'CONF'
[Service]
RestartSec=1
CONF
c systemctl daemon-reload
reset_failed
mark=$(journal_end)
if c systemctl start vadok 2> "$work/start-without-folder.txt"; then
  fail "systemctl start returned 0 without the ramdisk folder"
fi
failed() { [ "$(c systemctl is-failed vadok || true)" = failed ]; }
wait_until "the unit is failed after its restarts" failed
limit_hit() { vadok_lines "$mark" | grep -q 'Start request repeated too quickly'; }
wait_until "the start limit is reported" limit_hit
c systemctl --failed --no-legend --no-pager | grep -q 'vadok.service' || fail "systemctl --failed does not list vadok"
missing='/var/www/html/ramdisk: No such file or directory'
named_at_err() { c journalctl --after-cursor="$mark" -p err -o cat --no-pager -u vadok | grep -qF "$missing"; }
wait_until "a line at err names the folder" named_at_err
# The first start and four restarts; the fifth restart meets the start limit.
[ "$(prop NRestarts)" = 5 ] || fail "$(prop NRestarts) restarts, not 5, before the start limit"
echo "without the ramdisk folder: systemctl start non-zero, \"$missing\" at err, five starts, then failed (start limit, in systemctl --failed)"
c mv /var/www/html/ramdisk.aside /var/www/html/ramdisk
c rm "$dropin_dir/restart-soon.conf"
c systemctl daemon-reload
reset_failed
c systemctl start vadok || fail "systemctl start once the folder is back"
