# shellcheck shell=bash disable=SC2154
# Links at sets.csv under the unit, whose ramdisk folder is a bind mount below a tmpfs /var
# and whose system calls are filtered (@system-service): one to a file in the folder is
# followed (openat2 is allowed there, and the lookup starts from the folder itself), one to
# a file the daemon's user can read outside the folder is not.
versions=/var/www/html/ramdisk/versions
outside=/etc/vadok-outside.csv
undo() { c rm -rf "$sets" "$versions" "$outside"; }
trap undo EXIT
c mkdir "$versions"
c sh -c "echo 7,8,9 > $versions/v.csv && echo 5,5,5 > $outside"
mark=$(journal_end)
c ln -sfn versions/v.csv "$sets"
echoed() { vadok_lines "$mark" | grep -q "^txBuf contents: $1,0,"; }
wait_until 30 "the link in the folder is followed" echoed 7,8,9
mark=$(journal_end)
c ln -sfn "$outside" "$sets"
warned() { vadok_lines "$mark" | grep -q '^Warning: sets.csv not found, using default values$'; }
wait_until 30 "the link out of the folder counts as a missing file" warned
! echoed 5,5,5 || fail "the settings were read from $outside"
echo "links at sets.csv under the unit: in the folder followed, out of it a missing file"
