# shellcheck shell=bash
# Reinstall restarts; remove stops and takes the node exporter's link away; purge removes
# what the package and the daemon made, the outcome file and the counters among them, and
# keeps what the front end made, with the folders that hold it; a second install and purge,
# once the front end's files are gone, leaves nothing, not even the web folders' parents the
# package created.
# Set by the runner or its library (lib.sh):
: "${amd64_deb:?}" "${work:?}" "${dropin_dir:?}" "${base:?}"
wait_until 30 "the service runs" c systemctl is-active --quiet vadok
before=$(c systemctl show -P InvocationID vadok)
reset_failed
c dpkg -i "/run/vadok-debs/$(basename "$amd64_deb")" > "$work/dpkg-reinstall.log" 2>&1 ||
  { cat "$work/dpkg-reinstall.log"; fail "reinstalling"; }
after=$(c systemctl show -P InvocationID vadok)
[ "$after" != "$before" ] && c systemctl is-active --quiet vadok || fail "reinstalling did not restart the service"
echo "reinstall: restarted"

textfile=/var/lib/prometheus/node-exporter
# dangling_in_textfile: the links in the exporter's folder whose target is missing, and the
# exporter's own word on it where the exporter scenario left it running.
dangling_in_textfile() {
  c sh -c "[ ! -d $textfile ] || find $textfile -xtype l"
  if [ -f "$work/node-exporter-port" ]; then
    curl -sf --max-time 5 "http://127.0.0.1:$(cat "$work/node-exporter-port")/metrics" |
      awk '$1 == "node_textfile_scrape_error" && $2 != 0 { print "node_textfile_scrape_error " $2 }'
  fi
}
if c test -d "$textfile"; then
  [ "$(c readlink "$textfile/vadok.prom")" = /run/vadok/vadok.prom ] || fail "the package made no link in $textfile"
fi
wait_until 30 "the outcome file is written" c test -s /var/www/html/ramdisk/outcomes.csv
# The front end's files are this scenario's own from here on: what the scenarios before it
# wrote (tables for their downloads, a pulse request) goes first.
c sh -c 'find /var/www/html/CalFiles -mindepth 1 -delete && rm -f /var/www/html/ramdisk/gpio17.txt'
c sh -c 'echo 10,20,30 > /var/www/html/ramdisk/sets.csv && echo 1,2,3 > /var/www/html/CalFiles/sc.csv'
c dpkg -r vadok > /dev/null 2>&1 || fail "dpkg -r"
[ "$(c systemctl is-active vadok || true)" = inactive ] || fail "removing did not stop the service"
c test ! -e /lib/systemd/system/vadok.service || fail "the unit file stays after removal"
c test ! -L "$textfile/vadok.prom" || fail "the node exporter's link stays after removal"
echo "remove: stopped, the node exporter's link gone"

c rm -r "$dropin_dir" /etc/systemd/system/vadok.service
daemons=(status.csv sets.ack outcomes.csv)
for f in "${daemons[@]}"; do
  c test -e "/var/www/html/ramdisk/$f" || fail "the daemon had not written $f before the purge"
done
c dpkg -P vadok > /dev/null 2>&1 || fail "dpkg -P"
c systemctl daemon-reload
left=$(c systemctl list-unit-files --no-legend 'vadok*'; c find /etc/systemd /var/lib/systemd -name 'vadok*')
[ -z "$left" ] || fail "purging left: $left"
for f in "${daemons[@]}"; do
  c test ! -e "/var/www/html/ramdisk/$f" || fail "purging left the daemon's $f"
done
c test ! -e /run/vadok || fail "purging left /run/vadok: $(c ls -A /run/vadok)"
c test -f /var/www/html/ramdisk/sets.csv || fail "purging removed the front end's sets.csv"
c test -f /var/www/html/CalFiles/sc.csv || fail "purging removed the front end's calibration table"
# What a boot does then: the tmpfiles entries that are left made.
c systemd-tmpfiles --create --boot > /dev/null 2>&1 || true
c test ! -e /run/vadok || fail "after the purge the boot's tmpfiles made /run/vadok"
[ -z "$(dangling_in_textfile)" ] || fail "after the purge $textfile holds a dangling link: $(dangling_in_textfile)"
echo "purge: no unit, no file of the daemon's, no /run/vadok; the front end's sets.csv and sc.csv kept with their folders"

# The front end's files gone, a second install and purge leave the root as it was before the
# package: the web folders' parents go too where the root had none.
c dpkg -i "/run/vadok-debs/$(basename "$amd64_deb")" > "$work/dpkg-reinstall.log" 2>&1 ||
  { cat "$work/dpkg-reinstall.log"; fail "installing again"; }
c sh -c "grep -v '^\(BindsTo\|After\)=dev-' /lib/systemd/system/vadok.service > /etc/systemd/system/vadok.service"
with_dropin
reset_failed
c systemctl start vadok
wait_until 30 "the outcome file is written again" c test -s /var/www/html/ramdisk/outcomes.csv
c rm -r "$dropin_dir" /etc/systemd/system/vadok.service
c rm /var/www/html/ramdisk/sets.csv /var/www/html/CalFiles/sc.csv
c dpkg -P vadok > /dev/null 2>&1 || fail "dpkg -P"
for dir in /var/www/html/ramdisk /var/www/html/CalFiles /run/vadok /var/lib/vadok; do
  c test ! -e "$dir" || fail "the second purge left $dir: $(c ls -A "$dir")"
done
for dir in /var/www/html /var/www; do
  if [ -e "$base$dir" ]; then
    c test -d "$dir" || fail "purging removed $dir, which the root had before the package"
  else
    c test ! -e "$dir" || fail "purging left $dir, which the package created: $(c ls -A "$dir")"
  fi
done
[ -z "$(dangling_in_textfile)" ] || fail "after the purge $textfile holds a dangling link: $(dangling_in_textfile)"
echo "second purge: the root's web folders as before the package ($( [ -e "$base/var/www" ] && echo '/var/www was there' || echo '/var/www created and removed'))"
