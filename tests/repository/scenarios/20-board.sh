# shellcheck shell=bash disable=SC2154
# A board of the older release, booted in a container on the simulated board, installs vadok
# by name from the repository and runs it; the administrator's drop-in and the tables kept.
# time limit: 600 s
boot
# Without udev there are no device units to bind the service to: a generator gives systemd
# the installed unit without those bonds at every reload, the postinst's before its restart
# included, so that an upgrade restarts the daemon from the new package's unit, as on a board.
c mkdir -p /etc/systemd/system-generators
c tee /etc/systemd/system-generators/vadok-unbound < "$root/tests/service/unbound-generator" > /dev/null
c chmod 0755 /etc/systemd/system-generators/vadok-unbound
c mkdir -p "$dropin_dir"
c tee "$dropin_dir/simulated-board.conf" < "$root/tests/service/simulated-board.conf" > /dev/null
c install -D -m 0644 /srv/vadok/vadok-archive.gpg /etc/apt/keyrings/vadok-archive.gpg
sources "$old" vadok-archive.gpg | c tee /etc/apt/sources.list.d/vadok.sources > /dev/null
apt_get update > "$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get update"; }
apt_get install --no-install-recommends vadok >> "$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install vadok"; }
nodes_appear
wait_until 60 "vadok runs on the board" c systemctl is-active --quiet vadok
wait_until 60 "vadok serves heartbeats" heartbeats
runs_with "${release_libgpiod_soname[$old]}" || fail "the daemon has not mapped ${release_libgpiod_soname[$old]}"
# The administrator's settings and the front end's tables, which every upgrade must keep.
printf '[Unit]\nDocumentation=https://fleet.example/boards/vadok\n' | c tee "$dropin_dir/fleet.conf" > /dev/null
c sh -c 'printf "1,2,3\n4,5,6\n" > /var/www/html/CalFiles/sc.csv; printf "7,8\n" > /var/www/html/CalFiles/calTrg.csv'
kept > "$work/kept-before"
c systemctl daemon-reload
c systemctl restart vadok
wait_until 60 "vadok runs with the administrator's drop-in" c systemctl is-active --quiet vadok
echo "$(release_name "$old") board: vadok $(installed) from the repository, running on ${release_libgpiod_soname[$old]}"
