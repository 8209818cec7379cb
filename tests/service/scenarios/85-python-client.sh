# shellcheck shell=bash disable=SC2154
# The Python client's package installed by apt beside the service: vadok-client, as the web
# server's user in the folders, reads the status of the running service (exit 0); with the
# service stopped it says vadok is not live (exit 3) within three heartbeat periods.
client_deb=$(cd "$work/debs" && find . -maxdepth 1 -name 'python3-vadok_*_all.deb' -printf '%f\n' | head -1)
[ -n "$client_deb" ] || fail "no python3-vadok package beside the daemon's"
c env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "/run/vadok-debs/$client_deb" \
  > "$work/client-apt.log" 2>&1 || { tail -20 "$work/client-apt.log"; fail "apt-get install python3-vadok"; }
# shellcheck disable=SC2016  # dpkg-query's own fields
echo "installed: $(c dpkg-query -W -f='${Package} ${Version}, Depends: ${Depends}' python3-vadok)"
wait_until 30 "the service runs" c systemctl is-active --quiet vadok
period=200  # the simulated board raises line 4 every 200 ms
client() { as_web vadok-client --heartbeat "$period" status > "$work/client.txt" 2> "$work/client.err"; }
rc=0
client || rc=$?
[ "$rc" -eq 0 ] || fail "vadok-client status of the running service: exit $rc: $(cat "$work/client.err")"
grep -Eq '^status: ([0-9]+,){79}[0-9]+$' "$work/client.txt" || fail "vadok-client status showed no frame: $(head -c 300 "$work/client.txt")"
c python3 -m vadok --heartbeat "$period" status > /dev/null || fail "python3 -m vadok status: exit $?"
echo "vadok-client status and python3 -m vadok status: the frame, exit 0"
c systemctl stop vadok
stopped=$(now)
rc=0
for _ in $(seq 50); do
  rc=0
  client || rc=$?
  [ "$rc" -eq 0 ] || break
  sleep 0.05
done
took=$(elapsed "$stopped")
[ "$rc" -eq 3 ] || fail "vadok-client status of the stopped service: exit $rc: $(cat "$work/client.err")"
awk -v t="$took" -v p="$period" 'BEGIN { exit !(t <= 3 * p / 1000 + 0.5) }' ||
  fail "exit 3 came $took s after the stop, three periods are $((3 * period)) ms"
echo "service stopped: exit 3 after $took s ($(cat "$work/client.err"))"
rc=0
c vadok-client settings 1,2,x 2> "$work/client.err" || rc=$?
if [ "$rc" -ne 2 ] || [ "$(wc -l < "$work/client.err")" -ne 1 ]; then
  fail "a wrong value: exit $rc, $(cat "$work/client.err")"
fi
c apt-get purge -y -q python3-vadok > /dev/null 2>&1 || fail "apt-get purge python3-vadok"
c systemctl start vadok
wait_until 30 "the service runs again" c systemctl is-active --quiet vadok
