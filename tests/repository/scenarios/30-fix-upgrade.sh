# shellcheck shell=bash disable=SC2154
# A fix for the older release alone (+debNu2) published: apt upgrade takes it with one
# restart, from the new package's unit, the settings and tables kept.
# time limit: 600 s
reprepro -b "$work/repo" --outdir "$work/published/repo" includedeb "$old" "$work/fix/vadok_${fix_version}_amd64.deb" > /dev/null
mark=$(journal_end)
apt_get update >> "$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get update"; }
apt_get upgrade >> "$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get upgrade"; }
[ "$(installed)" = "$fix_version" ] || fail "apt upgrade did not take $fix_version"
wait_until 60 "vadok runs after the upgrade" c systemctl is-active --quiet vadok
wait_until 60 "vadok serves heartbeats after the upgrade" beats_after "$mark"
restarts=$(starts_after "$mark")
[ "$restarts" = 1 ] || fail "the upgrade started vadok $restarts times"
runs_from_fix_unit() {
  local pid
  pid=$(c systemctl show -P MainPID vadok)
  [ "$pid" != 0 ] && c cat "/proc/$pid/environ" | tr '\0' '\n' | grep -qx "$fix_mark"
}
runs_from_fix_unit || fail "the daemon the upgrade restarted was not started from the new package's unit"
kept | diff "$work/kept-before" - || fail "the upgrade changed the settings or tables (above)"
echo "apt upgrade: vadok $fix_version, one restart, from the new package's unit, settings and tables kept"
