# shellcheck shell=bash
# The confinement: read-only files, of /var only the two folders, own namespaces, the device
# policy.
# Set by the runner or its library (lib.sh):
: "${leader:?}" "${service_cg:?}"
in_service() { nsenter --target "$(main_pid)" --mount -- "$@"; }
for path in /var/www/html/CalFiles/probe /var/www/html/probe /var/probe /etc/probe /usr/probe; do
  if out=$(in_service sh -c "echo x > $path" 2>&1); then
    in_service rm -f "$path"
    fail "root inside the service's namespaces could write $path"
  fi
  echo "$out" | grep -q 'Read-only file system' || fail "writing $path: $out"
done
in_service setpriv --reuid=vadok --regid=vadok --init-groups sh -c \
  'echo x > /var/www/html/ramdisk/probe && rm /var/www/html/ramdisk/probe' || fail "vadok cannot write in the ramdisk folder"
c test -d /var/lib/dpkg && in_service test ! -e /var/lib || fail "the service sees more of /var than its two folders"
echo "writes outside the ramdisk folder: Read-only file system; of /var only the two folders"
pid=$(main_pid)
[ "$(readlink "/proc/$pid/ns/ipc")" != "$(readlink "/proc/$leader/ns/ipc")" ] || fail "the service shares the IPC namespace"
[ "$(readlink "/proc/$pid/ns/user")" != "$(readlink "/proc/$leader/ns/user")" ] || fail "the service shares the user namespace"
[ "$(wc -l < "/proc/$pid/uid_map")" -le 2 ] || fail "the service's user namespace maps $(cat "/proc/$pid/uid_map")"
[ "$(prop TasksMax)" = 4 ] || fail "TasksMax is $(prop TasksMax)"
echo "own IPC and user namespaces ($(tr -s ' ' < "/proc/$pid/uid_map" | paste -sd ';')), TasksMax 4"

# A process in the service's cgroup meets its device policy: the chip and the bus open, as
# vadok in the service's own /dev; a device outside the list does not, even for root.
in_service_cgroup() { (echo "$BASHPID" > "$service_cg/cgroup.procs"; exec "$@"); }
in_service_cgroup nsenter --target "$(main_pid)" --mount -- setpriv --reuid=vadok --regid=vadok --init-groups \
  sh -c 'exec 3<> /dev/gpiochip0 4<> /dev/i2c-1' || fail "vadok cannot open the chip and the bus in the service"
in_service_cgroup nsenter --target "$(main_pid)" --mount -- sh -c 'test ! -e /dev/outside' ||
  fail "the service's /dev holds more than its devices"
c sh -c 'exec 3<> /dev/outside' || fail "the container cannot open the device outside the list"
if out=$(in_service_cgroup nsenter --target "$leader" --mount -- sh -c 'exec 3<> /dev/outside' 2>&1); then
  fail "the service's device policy is not enforced"
fi
echo "$out" | grep -q 'Operation not permitted' || fail "opening a device outside the list: $out"
echo "device policy: chip and bus open for vadok; any other device refused"

