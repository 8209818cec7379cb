# shellcheck shell=bash
# The package installed without the hardware: enabled, and quiet.
# Set by the runner or its library (lib.sh):
: "${dropin_dir:?}" "${root:?}" "${suite:?}" "${amd64_deb:?}" "${work:?}"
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
# A container has no udev, and systemd supports no device units where /sys is read-only:
# bound to them, the service fails at once with result 'dependency'. Here its two device
# dependencies are left out, by a copy of the unit in /etc without them; the rest is the
# package's own.
c sh -c "grep -v '^\(BindsTo\|After\)=dev-' /lib/systemd/system/vadok.service > /etc/systemd/system/vadok.service"
c systemctl daemon-reload
[ "$(c systemctl is-enabled vadok)" = static ] || fail "vadok.service is $(c systemctl is-enabled vadok), not static"
c test ! -e /lib/systemd/system/vadok.path || fail "the package still has vadok.path"
mark=$(journal_end)
sleep 6
state=$(c systemctl is-active vadok || true)
[ "$state" = inactive ] || fail "without the hardware vadok.service is $state"
[ "$(prop ExecMainStartTimestampMonotonic)" = 0 ] || fail "without the hardware vadok was started"
quiet=$(vadok_lines "$mark" | wc -l)
[ "$quiet" = 0 ] || { vadok_lines "$mark"; fail "without the hardware 6 s gave $quiet journal lines about vadok"; }
echo "installed without chip and bus: static, not started, no journal line in 6 s"
