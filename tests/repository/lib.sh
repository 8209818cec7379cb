# shellcheck shell=bash disable=SC2034,SC2154
# (sourced after tests/repository/run's state, which sets the variables these helpers use)
# Helpers of the repository scenarios, after tests/lib/scenario.sh: tests/repository/run
# sources this file, and tests/lib/run-scenarios before each scenario, in a shell of its own.
# The board's container, once booted (boot), is known by its process 1 and its nspawn, kept
# in build/repository/board.leader and board.nspawn from one scenario to the next.
# shellcheck source=tests/lib/releases
. "$root/tests/lib/releases"
leader=$(cat "$work/board.leader" 2>/dev/null || true)
# What a failure prints after its message: the board's journal, once there is a board.
fail_context() {
  [ -n "${leader:-}" ] || return 0
  echo "--- the board's journal about vadok, last lines:"
  c journalctl -u vadok.service -n 20 -o short-monotonic --no-pager || true
}
# The arm64 boards' roots. Their programs run under qemu-aarch64-static through binfmt_misc,
# in mount and PID namespaces of their own: tests/boot/with-arm64 gives them a user namespace
# with a binfmt_misc of its own where the machine has no entry for them, so that nothing is
# registered on the machine.
arm64_ns() { "$root/tests/boot/with-arm64" "$@"; }

# The board's side: the key and a deb822 sources file; the repository is at /srv/vadok.
sources() {  # SUITE KEYRING
  printf 'Types: deb\nURIs: file:/srv/vadok/repo\nSuites: %s\nComponents: main\nSigned-By: /etc/apt/keyrings/%s\n' "$1" "$2"
}

# in_root ROOT ARCHIVES COMMAND...: COMMAND in a throw-away container of ROOT, the repository
# bound in, and ARCHIVES as apt's downloads.
in_root() {
  local base=$1 archives=$2
  shift 2
  mkdir -p "$archives/partial"
  # Without a service manager on the machine, nspawn says so as it ends; nothing else of its is dropped.
  systemd-nspawn --quiet --register=no --keep-unit --machine="vadok-root-$BASHPID" --volatile=overlay --directory="$base" --console=pipe \
    --bind-ro="$work/published:/srv/vadok" --bind="$archives:/var/cache/apt/archives" \
    --setenv=DEBIAN_FRONTEND=noninteractive -- "$@" < /dev/null 2> >(grep -v '^Attempted to remove disk file system' >&2)
}

# ---------------------------------------------------------------- fresh roots install by name
# These steps run side by side (below), each with apt's downloads of its own in the cache:
# apt locks its archives folder, and two of them would fetch into one partial folder.
# install_by_name SUITE: a fresh root of the release adds the repository and installs vadok.
install_by_name() {
  local suite=$1
  in_root "${board_root[$suite]}" "$cache/apt-archives/fresh-$suite" bash -c "set -e
    install -D -m 0644 /srv/vadok/other.gpg /etc/apt/keyrings/vadok-archive.gpg
    printf '%s' '$(sources "$suite" vadok-archive.gpg)' > /etc/apt/sources.list.d/vadok.sources
    if apt-get update > /tmp/update.log 2>&1 && apt-cache show vadok > /dev/null 2>&1; then
      cat /tmp/update.log; echo 'apt took the repository with another key in Signed-By'; exit 1
    fi
    grep -q 'NO_PUBKEY\|is not signed' /tmp/update.log || { cat /tmp/update.log; exit 1; }
    echo 'with another key: apt refuses the repository'
    install -m 0644 /srv/vadok/vadok-archive.gpg /etc/apt/keyrings/vadok-archive.gpg
    apt-get update -q > /tmp/update.log 2>&1 || { cat /tmp/update.log; exit 1; }
    apt-get install -y -q --no-install-recommends vadok > /tmp/install.log 2>&1 || { cat /tmp/install.log; exit 1; }
    [ \"\$(dpkg-query -W -f '\${Version}' vadok)\" = '${version[$suite]}' ]
    dpkg-query -W -f 'installed: vadok \${Version}, ' vadok; dpkg-query -W -f '\${Package} \${Version}\n' '${release_libgpiod[$suite]}'
    dpkg --add-architecture arm64
    apt-get update -q > /tmp/update.log 2>&1 || { cat /tmp/update.log; exit 1; }
    cd /tmp && apt-get download vadok:arm64 > /tmp/arm64.log 2>&1 || { cat /tmp/arm64.log; exit 1; }
    [ \"\$(dpkg-deb -f vadok_*_arm64.deb Version)/\$(dpkg-deb -f vadok_*_arm64.deb Architecture)\" = '${version[$suite]}/arm64' ] ||
      { ls /tmp; cat /tmp/arm64.log; exit 1; }
    echo 'arm64: vadok:arm64 ${version[$suite]} fetched by name, its hash checked against the signed index'
    # Purge takes away the web folders' parents the package created, and not those it found.
    apt-get purge -y -q vadok > /tmp/purge.log 2>&1 || { cat /tmp/purge.log; exit 1; }
    [ ! -e /var/www ] || { echo 'purge left /var/www, which the package created:'; find /var/www; exit 1; }
    mkdir -p /var/www/html
    apt-get install -y -q --no-install-recommends vadok > /tmp/install.log 2>&1 || { cat /tmp/install.log; exit 1; }
    apt-get purge -y -q vadok > /tmp/purge.log 2>&1 || { cat /tmp/purge.log; exit 1; }
    [ -d /var/www/html ] && [ ! -e /var/www/html/ramdisk ] || { echo 'purge removed /var/www/html, which was there before'; exit 1; }
    echo 'purge: /var/www gone where the package made it, /var/www/html kept where it was there before'
  " || fail "installing vadok by name on $(release_name "$suite")"
}

# ---------------------------------------------------------------- arm64 roots install by name
# in_arm64_root SUITE ROOT SCRIPT: SCRIPT by bash in a throw-away root of ROOT, an overlay
# in build/repository/arm64-SUITE, under chroot in arm64_ns: its own /proc, a /dev of the few
# nodes apt and the daemon use, the repository and apt's archives of its own bound in, the
# machine's resolver.
in_arm64_root() {
  local base=$2 script=$3 top="$work/arm64-$1" archives="$cache/apt-archives/fresh-arm64-$1"
  mkdir -p "$archives/partial"
  umount "$top/merged" 2>/dev/null || true
  rm -rf --one-file-system "$top"
  mkdir -p "$top/upper" "$top/work" "$top/merged"
  mount -t overlay overlay -o "lowerdir=$base,upperdir=$top/upper,workdir=$top/work" "$top/merged"
  cp /etc/resolv.conf "$top/merged/etc/resolv.conf"
  local status=0
  # shellcheck disable=SC2016
  arm64_ns bash -c '
    set -e
    m=$1 published=$2 archives=$3 script=$4
    mount -t proc proc "$m/proc"
    mount -t tmpfs -o mode=0755 tmpfs "$m/dev"
    for node in null zero full random urandom tty; do
      : > "$m/dev/$node"
      mount --bind "/dev/$node" "$m/dev/$node"
    done
    ln -s /proc/self/fd "$m/dev/fd"
    mkdir "$m/dev/pts"
    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$m/dev/pts"
    ln -s pts/ptmx "$m/dev/ptmx"
    mkdir -p "$m/srv/vadok"
    mount --bind -o ro "$published" "$m/srv/vadok"
    mount --bind "$archives" "$m/var/cache/apt/archives"
    exec chroot "$m" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
      bash -c "$script"' bash "$top/merged" "$work/published" "$archives" "$script" < /dev/null || status=$?
  umount "$top/merged"
  return "$status"
}
# install_by_name_arm64 SUITE: the same in an arm64 root of the release.
install_by_name_arm64() {
  local suite=$1
  in_arm64_root "$suite" "${arm64_root[$suite]}" "set -e
    [ \"\$(dpkg --print-architecture)/\$(uname -m)\" = arm64/aarch64 ] || { dpkg --print-architecture; uname -m; exit 1; }
    install -D -m 0644 /srv/vadok/vadok-archive.gpg /etc/apt/keyrings/vadok-archive.gpg
    printf '%s' '$(sources "$suite" vadok-archive.gpg)' > /etc/apt/sources.list.d/vadok.sources
    apt-get update -q > /tmp/update.log 2>&1 || { cat /tmp/update.log; exit 1; }
    apt-get install -y -q --no-install-recommends vadok > /tmp/install.log 2>&1 || { cat /tmp/install.log; exit 1; }
    [ \"\$(dpkg-query -W -f '\${Version}/\${Architecture}' vadok)\" = '${version[$suite]}/arm64' ] ||
      { dpkg-query -W vadok; exit 1; }
    [ \"\$(dpkg-query -W -f '\${Architecture}' '${release_libgpiod[$suite]}')\" = arm64 ]
    dpkg-query -W -f 'installed: vadok:\${Architecture} \${Version}, ' vadok
    dpkg-query -W -f '\${Package}:\${Architecture} \${Version}\n' '${release_libgpiod[$suite]}'
    # The loader finds the release's libgpiod for the binary, which then runs up to the
    # chip that this root does not have.
    ldd /usr/sbin/vadok > /tmp/ldd.log
    grep -q '${release_libgpiod_soname[$suite]} => /.*aarch64-linux-gnu/' /tmp/ldd.log || { cat /tmp/ldd.log; exit 1; }
    status=0
    vadok > /tmp/vadok.log 2>&1 || status=\$?
    [ \"\$status\" = 1 ] && grep -qx 'Failed to open GPIO chip' /tmp/vadok.log ||
      { echo \"vadok ended with status \$status:\"; cat /tmp/vadok.log; exit 1; }
    echo 'the binary runs (uname -m: aarch64), ${release_libgpiod_soname[$suite]} from ${release_libgpiod[$suite]}:arm64: \"Failed to open GPIO chip\", status 1, as without a chip'
  " || fail "installing vadok by name on $(release_name "$suite") arm64"
}

# boot: the board's container booted from its disk, its systemd running.
boot() {
  (echo "$BASHPID" > "$cg/cgroup.procs"
   exec env SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn --quiet --register=no --keep-unit \
     --boot --directory="$work/board/merged" --machine="vadok-repository-$$" --console=passive \
     --system-call-filter=bpf --bind="$work/sysbus:/sys/bus" --bind="$work/sysdevchar:/sys/dev/char" \
     --bind="$work/sim:/run/vadok-sim" --bind-ro="$work/published:/srv/vadok" \
     --bind="$cache/apt-archives:/var/cache/apt/archives" > "$work/nspawn.log" 2>&1 < /dev/null) &
  echo "$!" > "$work/board.nspawn"
  leader=
  wait_until 60 "the board's systemd runs" find_leader "$cg"
  echo "$leader" > "$work/board.leader"
  wait_until 60 "the board's systemd listens" c test -S /run/systemd/private
  local state
  state=$(c systemctl is-system-running --wait || true)
  [ "$state" = running ] || { c systemctl --failed --no-pager || true; fail "the board's systemd is $state"; }
}
c() { nsenter --target "$leader" --mount --uts --ipc --net --pid --cgroup -- "$@"; }
# shutdown: the board powered off, its nspawn ended (within 60 s).
shutdown() {
  local pid
  pid=$(cat "$work/board.nspawn")
  c systemctl poweroff || true
  gone() { ! kill -0 "$pid" 2>/dev/null; }
  wait_until 60 "the board's container has ended" gone
  rm -f "$work/board.nspawn" "$work/board.leader"
  leader=
}
appear() {  # NAME NUMBERS GROUP
  c mknod -m 0660 "/dev/.$1.new" c "${2%%:*}" "${2##*:}"
  c chgrp "$3" "/dev/.$1.new"
  c mv "/dev/.$1.new" "/dev/$1"
}
installed() { c dpkg-query -W -f "\${Version}" vadok; }
apt_get() { c env DEBIAN_FRONTEND=noninteractive apt-get -q -y -o Dpkg::Options::=--force-confold "$@"; }
# The board's journal, for journal_end and vadok_lines.
on_system=(c)
# starts_after CURSOR: how many daemons of the service reached their loop since CURSOR.
starts_after() { vadok_lines "$1" | grep -c '^Waiting for GPIO triggers'; }
# beats_after CURSOR: a heartbeat served since CURSOR.
beats_after() { vadok_lines "$1" | grep -qF 'GPIO4 rising edge detected'; }
heartbeats() { c journalctl -b -u vadok.service -o cat --no-pager | grep -qF 'GPIO4 rising edge detected'; }
runs_with() {  # SONAME: the running daemon has mapped it
  local pid
  pid=$(c systemctl show -P MainPID vadok)
  [ "$pid" != 0 ] && c grep -qF "/$1" "/proc/$pid/maps"
}
# The chip and the bus appear. Who starts the service then is the device units' part, which
# a container without udev does not have: here systemctl does it.
nodes_appear() {
  appear gpiochip0 "$chip_numbers" gpio
  appear i2c-1 "$bus_numbers" i2c
  c systemctl start vadok
}
# The service's drop-ins on the board.
dropin_dir=/etc/systemd/system/vadok.service.d
# kept: the hashes of the administrator's drop-ins and the front end's tables.
kept() { c sh -c "cd / && sha256sum $dropin_dir/*.conf /var/www/html/CalFiles/*.csv"; }
