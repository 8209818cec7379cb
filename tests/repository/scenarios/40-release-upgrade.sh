# shellcheck shell=bash disable=SC2154
# The sources name the newer release: apt full-upgrade takes it there, libgpiod and vadok
# replaced by the newer release's, the settings and tables kept.
# time limit: 1200 s
c sed -i "s/\\b$old\\b/$new/g" /etc/apt/sources.list /etc/apt/sources.list.d/vadok.sources
apt_get update >> "$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get update"; }
apt_get full-upgrade > "$work/full-upgrade.log" 2>&1 || { tail -40 "$work/full-upgrade.log"; fail "apt-get full-upgrade"; }
apt_get autoremove --purge >> "$work/full-upgrade.log" 2>&1 || { tail -40 "$work/full-upgrade.log"; fail "apt-get autoremove"; }
[ "$(installed)" = "${version[$new]}" ] || fail "full-upgrade did not take vadok ${version[$new]}"
c dpkg-query -W -f '${Status}' "${release_libgpiod[$new]}" | grep -q 'install ok installed' || fail "${release_libgpiod[$new]} is not installed"
if c dpkg-query -W -f '${Status}' "${release_libgpiod[$old]}" 2>/dev/null | grep -q 'installed'; then
  fail "${release_libgpiod[$old]} is still installed"
fi
kept | diff "$work/kept-before" - || fail "the release upgrade changed the settings or tables (above)"
echo "full-upgrade: $(grep -c '^Unpacking' "$work/full-upgrade.log") packages; vadok ${version[$new]}, ${release_libgpiod[$old]} gone for ${release_libgpiod[$new]}, settings and tables kept"
