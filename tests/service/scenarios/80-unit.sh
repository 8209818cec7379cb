# shellcheck shell=bash
# The drop-in changes only what it names; systemd-analyze verify; the shipped unit alone.
# Set by the runner or its library (lib.sh):
: "${work:?}" "${dropin_dir:?}" "${root:?}"
wait_until 30 "the service runs again" c systemctl is-active --quiet vadok
# Both views right after a reload of the stopped unit, with the words of each value sorted:
# lists of units come in no fixed order.
show_sorted() {
  c systemctl daemon-reload
  c systemctl show vadok | perl -ne 'chomp; my ($k, $v) = split /=/, $_, 2; print "$k=", join(" ", sort split / /, $v), "\n"'
}
c systemctl stop vadok
show_sorted > "$work/show-with"
c rm -r "$dropin_dir"
show_sorted > "$work/show-without"
named=$(sed -n 's/^\([A-Za-z]*\)=.*/\1/p' "$root/tests/service/simulated-board.conf" | sort -u)
differing=$({ diff "$work/show-with" "$work/show-without" || true; } | sed -n 's/^[<>] \([A-Za-z]*\)=.*/\1/p' | sort -u)
for p in $differing; do
  [ "$p" = DropInPaths ] || echo "$named" | grep -qx "$p" || fail "the drop-in changes $p, which it does not name"
done
echo "systemctl show differs in: $(echo $differing)"
verify=$(c systemd-analyze verify /lib/systemd/system/vadok.service 2>&1)
[ -z "$verify" ] || { echo "$verify"; fail "systemd-analyze verify"; }
echo "systemd-analyze verify: nothing to say"
# Without the simulated board's drop-in: the namespaces are set up, and the daemon's own message
# reaches the journal.
reset_failed
c systemctl start vadok 2> /dev/null || true  # the daemon ends before it is ready
wait_until 30 "the shipped unit's daemon reports the missing chip" journal_of_last_run_has 'Failed to open GPIO chip'
exited() { [ "$(c systemctl show -P ExecMainStatus vadok)" = 1 ]; }
wait_until 30 "the shipped unit's daemon ends with status 1" exited
c systemctl stop vadok
c mkdir -p "$dropin_dir"
c tee "$dropin_dir/simulated-board.conf" < "$root/tests/service/simulated-board.conf" > /dev/null
c systemctl daemon-reload
reset_failed
c systemctl start vadok
echo "without the drop-in: \"Failed to open GPIO chip\" in the journal, exit status 1"

