# shellcheck shell=bash disable=SC2154
# The package installed without the hardware: enabled, and quiet.
c mkdir -p "$dropin_dir"
c tee "$dropin_dir/simulated-board.conf" < "$root/tests/service/simulated-board.conf" > /dev/null
if [ "$suite" = bookworm ]; then
  c dpkg -i "/run/vadok-debs/$(basename "$amd64_deb")" > "$work/dpkg-install.log" 2>&1 ||
    { cat "$work/dpkg-install.log"; fail "dpkg -i"; }
else
  # As a board's user installs it: apt resolves libgpiod3 and the rest from the release.
  c env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    "/run/vadok-debs/$(basename "$amd64_deb")" > "$work/dpkg-install.log" 2>&1 ||
    { cat "$work/dpkg-install.log"; fail "apt-get install"; }
fi
for unit in vadok.service vadok.path; do
  [ "$(c systemctl is-enabled "$unit")" = enabled ] || fail "$unit is not enabled"
done
[ "$(c systemctl is-active vadok.path)" = active ] || fail "installing did not start vadok.path"
mark=$(journal_end)
starts_before=$(prop ExecMainStartTimestampMonotonic)
# Several restart periods (5 s) without the chip and the bus.
sleep 16
state=$(c systemctl is-active vadok || true)
[ "$state" = inactive ] || fail "without the hardware vadok.service is $state"
[ "$(prop ExecMainStartTimestampMonotonic)" = "$starts_before" ] || fail "without the hardware vadok was started"
[ "$(prop NRestarts)" = 0 ] || fail "without the hardware vadok was restarted $(prop NRestarts) times"
quiet=$(vadok_lines "$mark" | wc -l)
[ "$quiet" -le 2 ] || { vadok_lines "$mark"; fail "without the hardware 16 s gave $quiet journal lines about vadok"; }
c systemctl status vadok --no-pager > "$work/status-without-hardware.txt" 2>&1 || true
grep -Eq 'ConditionPathExists=/dev/(gpiochip0|i2c-1) was not met' "$work/status-without-hardware.txt" ||
  { cat "$work/status-without-hardware.txt"; fail "systemctl status does not name a missing node"; }
echo "without chip and bus, 16 s: inactive, no start, $quiet journal lines; status names a missing node"

