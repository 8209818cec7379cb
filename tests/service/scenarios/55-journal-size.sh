# shellcheck shell=bash disable=SC2154
# What normal running adds to the journal a day, with and without journal-warnings-only.conf.
# journal_bytes SECONDS: what SECONDS of normal running add to the journal's file (the
# offset of its last object, which grows by what is appended, not by the file's
# preallocated size), the text of vadok's lines alone, and the heartbeats; each as per day
# at one heartbeat a second.
c sh -c "echo 10,20,30 > $sets.tmp && chown www-data:vadok $sets.tmp && mv $sets.tmp $sets"
journal_file() { c sh -c 'ls /var/log/journal/*/system.journal 2>/dev/null || ls /run/log/journal/*/system.journal' | head -1; }
journal_tail() {  # the tail object offset, at byte 136 of the journal file's header
  c journalctl --flush 2>/dev/null || true
  c cat "$(journal_file)" | head -c 144 | tail -c 8 | od -An -t u8 | tr -d ' '
}
journal_bytes() {
  local from tail0 tail1 text beats
  from=$(journal_end)
  tail0=$(journal_tail)
  sleep "$1"
  tail1=$(journal_tail)
  text=$(c journalctl --after-cursor="$from" -u vadok -o cat --no-pager | wc -c)
  beats=$(c journalctl --after-cursor="$from" -o cat --no-pager _COMM=vadok | grep -c 'Sent 20 bytes to the MSP' || true)
  [ "$beats" -gt 0 ] || beats=$(awk -v s="$1" 'BEGIN { print int(s / 0.2) }')
  awk -v d="$((tail1 - tail0))" -v t="$text" -v b="$beats" -v f="$(journal_file)" 'BEGIN {
    printf "%s grows by %.0f bytes per heartbeat (%.0f of text): %.1f MB a day (%.1f MB of text)\n", f, d / b, t / b, d / b * 86400 / 1e6, t / b * 86400 / 1e6 }'
  echo "$((tail1 - tail0)) $text" > "$work/journal-bytes"
}
echo "default: $(journal_bytes 10)"
c mkdir -p "$dropin_dir"
c cp /usr/share/doc/vadok/examples/journal-warnings-only.conf "$dropin_dir/"
c systemctl daemon-reload
reset_failed
c systemctl restart vadok
sleep 2
echo "with journal-warnings-only.conf: $(journal_bytes 10)"
[ "$(cut -d' ' -f2 "$work/journal-bytes")" = 0 ] || fail "journal-warnings-only.conf lets normal running reach the journal"
c rm -f "$sets"
wait_until 30 "a warning passes journal-warnings-only.conf" journal_of_last_run_has 'Warning: sets.csv not found'
c rm "$dropin_dir/journal-warnings-only.conf"
c systemctl daemon-reload
reset_failed
c systemctl restart vadok
echo "with journal-warnings-only.conf the warning of a missing sets.csv still reaches the journal"

