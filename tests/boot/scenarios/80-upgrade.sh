# shellcheck shell=bash
# An upgrade from a version that was enabled through multi-user.target, the service and a
# path unit: their links and deb-systemd-helper's record of them as that version's postinst
# left them, then the package installed over itself, as an upgrade does. Afterwards no link
# names vadok under /etc/systemd/system (none waits for absent devices at the next boot,
# none dangles), multi-user.target wants nothing of vadok, and the service runs again.
active || fail "the service is not running before the scenario"
wants=/etc/systemd/system/multi-user.target.wants
state=/var/lib/systemd/deb-systemd-helper-enabled
units=$(dirname "$(systemctl show -P FragmentPath vadok)")
mkdir -p "$wants" "$state/multi-user.target.wants"
for unit in vadok.service vadok.path; do
  ln -sf "$units/$unit" "$wants/$unit"
  echo "$wants/$unit" > "$state/$unit.dsh-also"
  : > "$state/multi-user.target.wants/$unit"
done
systemctl daemon-reload
[ "$(systemctl show -P Wants multi-user.target | tr ' ' '\n' | grep -c '^vadok\.')" = 2 ] || fail "the old links do not take"
dpkg -i /root/vadok_*.deb > /tmp/upgrade.log 2>&1 || { cat /tmp/upgrade.log; fail "the upgrade failed"; }
left=$(find /etc/systemd/system -type l -name 'vadok.*'; find "$state" -name 'vadok.*')
[ -z "$left" ] || fail "left after the upgrade: $left"
wanted=$(systemctl show -P Wants multi-user.target | tr ' ' '\n' | grep '^vadok\.' || true)
[ -z "$wanted" ] || fail "multi-user.target still wants $wanted"
wait_until 30 "the service runs after the upgrade" active
echo "the old links and their record gone, multi-user.target wants nothing of vadok, the service runs"
