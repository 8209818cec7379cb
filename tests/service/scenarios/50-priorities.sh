# shellcheck shell=bash
# The journal's priorities: a warning, a failure and a heartbeat; -p err lists the failure alone.
# Set by the runner or its library (lib.sh):
: "${sets:?}" "${status:?}"
priority_of() {  # TEXT: the priority of the latest journal entry of the service that starts with TEXT
  c journalctl -u vadok -o json --no-pager -n 400 | TEXT=$1 perl -MJSON::PP -ne \
    'my $e = decode_json($_); $p = $e->{PRIORITY} if index($e->{MESSAGE}, $ENV{TEXT}) == 0; END { print $p // "none" }'
}
c rm -f "$sets"
wait_until 30 "the missing sets.csv is reported" journal_of_last_run_has 'Warning: sets.csv not found'
status_as_directory
wait_until 30 "the status file that cannot be written is reported" journal_of_last_run_has 'Failed to open status.csv for writing'
c rmdir "$status"
warning=$(priority_of 'Warning: sets.csv not found, using default values')
failure=$(priority_of 'Failed to open status.csv for writing')
heartbeat=$(priority_of 'Sent 20 bytes to the MSP')
[ "$warning/$failure/$heartbeat" = "4/3/6" ] ||
  fail "priorities: warning $warning, failure $failure, heartbeat $heartbeat (expected 4, 3, 6)"
errors=$(c journalctl -p err -o cat --no-pager _PID="$(prop MainPID)")
echo "$errors" | grep -qvE '^(Failed to open status.csv for writing)$' &&
  { echo "$errors" | sort | uniq -c; fail "journalctl -p err lists more than the failure"; }
echo "priorities: \"Warning: sets.csv not found\" 4, \"Failed to open status.csv\" 3, heartbeat 6; -p err lists only the failure"

