# shellcheck shell=bash
# The installed unit's exposure, as systemd-analyze rates it on the booted system.
systemd-analyze security vadok.service > /tmp/security.txt 2>&1 || true
level=$(sed -n 's/.*Overall exposure level for vadok.service: \([0-9.]*\).*/\1/p' /tmp/security.txt)
[ -n "$level" ] || { cat /tmp/security.txt; fail "no exposure level"; }
awk -v l="$level" 'BEGIN { exit !(l <= 0.4) }' || { cat /tmp/security.txt; fail "exposure $level above 0.4"; }
echo "exposure $level"
