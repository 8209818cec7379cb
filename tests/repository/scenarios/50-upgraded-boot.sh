# shellcheck shell=bash disable=SC2154
# The upgraded board boots once more, and the service runs there on the newer libgpiod.
# time limit: 600 s
shutdown
boot
c grep -q "VERSION_CODENAME=$new" /etc/os-release || fail "the board does not run $(release_name "$new")"
nodes_appear
wait_until 60 "vadok runs on the upgraded board" c systemctl is-active --quiet vadok
wait_until 60 "vadok serves heartbeats on the upgraded board" heartbeats
runs_with "${release_libgpiod_soname[$new]}" || fail "the daemon has not mapped ${release_libgpiod_soname[$new]}"
echo "$(release_name "$new") board: vadok ${version[$new]} runs on ${release_libgpiod_soname[$new]}, heartbeats in the journal"
shutdown
