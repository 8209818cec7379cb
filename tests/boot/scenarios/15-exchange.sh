# shellcheck shell=bash
# Through the installed service, byte for byte: a heartbeat (the status frame in status.csv,
# sets.csv's values on the bus), a calibration read-back (the three frames in sc.csv, lc.csv
# and ph.csv) and a download (the web user's four tables on the bus, each cut to its size
# and each value to its low 8 bits), compared with what the MSP side sent and got.
# Set by its library (guest/lib.sh):
: "${ramdisk:?}" "${buslog:?}" "${calfiles:?}"
active || fail "the service is not running before the scenario"
heartbeats_off
sleep 1.2   # a heartbeat under way ends
# byte_list LIST: the values' low 8 bits, in byte-list form.
byte_list() { tr , '\n' <<< "$1" | awk '{ v = $1 % 256; if (v < 0) v += 256; printf "%s%d", (NR > 1 ? "," : ""), v } END { print "" }'; }
# numbers N FIRST STEP: N values from FIRST, STEP apart, comma-separated.
numbers() { awk -v n="$1" -v a="$2" -v s="$3" 'BEGIN { for (i = 0; i < n; i++) printf "%s%d", (i ? "," : ""), a + i * s; print "" }'; }

# A heartbeat.
sets='7,300,-1,42,abc,,255'
printf '%s\n' "$sets" > "$ramdisk/sets.csv"
rm -f "$ramdisk/sets.ack"
mark=$(bus_lines)
raise 4; sleep 0.1; lower 4
wait_until 10 "the settings frame reaches the MSP" sh -c "tail -n +$((mark + 1)) $buslog | grep -q '^W '"
sleep 0.3
[ "$(bus_after "$mark" | cut -c1-4)" = "$(printf 'R 80\nW 20')" ] || fail "the heartbeat's transfers: $(bus_after "$mark" | cut -c1-8)"
frame=$(bus_after "$mark" | sed -n 's/^R 80 //p')
cmp <(printf '%s\n' "$frame") "$ramdisk/status.csv" || fail "status.csv is not the frame sent: $(cat "$ramdisk/status.csv") / $frame"
want=7,44,255,42,0,0,255,0,0,0,0,0,0,0,0,0,0,0,0,0
got=$(bus_after "$mark" | sed -n 's/^W 20 //p')
[ "$got" = "$want" ] || fail "the settings frame is $got, not $want (sets.csv $sets)"
[ -e "$ramdisk/sets.ack" ] || fail "no sets.ack"
echo "heartbeat: status.csv is the 80-byte frame sent; sets.csv $sets went out as $got"

# A read-back.
rm -f "$ramdisk/sc.csv" "$ramdisk/lc.csv" "$ramdisk/ph.csv"
mark=$(bus_lines)
raise 22
wait_until 10 "the read-back's three frames are read" sh -c "[ \$(tail -n +$((mark + 1)) $buslog | grep -c '^R ') -ge 3 ] && [ -s $ramdisk/ph.csv ]"
lower 22
sleep 0.3
[ "$(bus_after "$mark" | cut -d' ' -f1,2)" = "$(printf 'R 234\nR 234\nR 72')" ] || fail "the read-back's transfers: $(bus_after "$mark" | cut -c1-8)"
i=0
for table in sc lc ph; do
  i=$((i + 1))
  frame=$(bus_after "$mark" | sed -n "${i}s/^R [0-9]* //p")
  cmp <(printf '%s\n' "$frame") "$ramdisk/$table.csv" || fail "$table.csv is not the frame sent"
done
echo "read-back: sc.csv, lc.csv and ph.csv are the frames of 234, 234 and 72 bytes sent"

# A download of tables the web server's user wrote.
sc=$(numbers 240 0 3)       # 240 values: the first 234 are sent
lc=$(numbers 234 500 -7)    # beyond 255 and below 0
ph=$(numbers 72 1 1)
cal=$(numbers 36 -18 17)
for table in sc lc ph calTrg; do
  case $table in sc) v=$sc ;; lc) v=$lc ;; ph) v=$ph ;; calTrg) v=$cal ;; esac
  runuser -u www-data -- sh -c "printf '%s\n' '$v' > $calfiles/$table.csv" || fail "www-data cannot write $calfiles/$table.csv"
done
mark=$(bus_lines)
raise 27
wait_until 10 "the download's four tables are sent" sh -c "[ \$(tail -n +$((mark + 1)) $buslog | grep -c '^W ') -ge 4 ]"
lower 27
sleep 0.3
[ "$(bus_after "$mark" | cut -d' ' -f1,2)" = "$(printf 'W 234\nW 234\nW 72\nW 36')" ] || fail "the download's transfers: $(bus_after "$mark" | cut -c1-8)"
i=0
for v in "$(cut -d, -f1-234 <<< "$sc")" "$lc" "$ph" "$cal"; do
  i=$((i + 1))
  got=$(bus_after "$mark" | sed -n "${i}s/^W [0-9]* //p")
  [ "$got" = "$(byte_list "$v")" ] || fail "table $i went out as $got, not $(byte_list "$v")"
done
rm -f "$calfiles"/*.csv
heartbeats_on
echo "download: the four tables went out, 234, 234, 72 and 36 bytes, each value's low 8 bits"
