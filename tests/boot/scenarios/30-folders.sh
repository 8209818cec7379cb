# shellcheck shell=bash
# The web folders missing: the start fails visibly, names the folder, and is retried within
# the limit; after the limit, the documented recovery brings the service and hot-plug back.
with_dropin fast 'RestartSec=1'
active || fail "the service is not running before the scenario"
cursor=$(journal_end)
mv /var/www/html/ramdisk /var/www/html/ramdisk.aside
if systemctl restart vadok; then fail "systemctl restart returned 0 without the ramdisk folder"; fi
wait_until 10 "a line at err names the folder" vadok_logged "$cursor" 3 /var/www/html/ramdisk
# Restarted within the limit, then no more (systemd 252 keeps the last start's result).
wait_until 40 "the start limit is hit" vadok_logged "$cursor" 7 'Start request repeated too quickly'
failed || fail "the service is $(prop ActiveState) after the start limit"
systemctl --failed --no-legend | grep -q vadok.service || fail "not in systemctl --failed"
echo "failed: $(vadok_lines "$cursor" 3 | grep -m1 ramdisk)"
# The recovery the service docs give, then hot-plug again.
mv /var/www/html/ramdisk.aside /var/www/html/ramdisk
systemctl reset-failed vadok && systemctl start vadok
wait_until 20 "the service runs after the recovery" active
bus_down
wait_until 10 "the service stops" inactive
bus_up
wait_until 20 "hot-plug starts the service again" active
without_dropins
echo "the recovery brings the service back, and hot-plug starts it again"
