# shellcheck shell=bash disable=SC2154
# Fresh roots of each release, amd64 and arm64, install vadok by name from the signed
# repository, side by side (install_by_name, install_by_name_arm64 of tests/repository/lib.sh);
# skipped after the amd64 ones where no arm64 program runs here.
# time limit: 1200 s
# The four side by side (start_job): each is apt and dpkg, one process at a time, the arm64
# ones under the emulator (one after the other they took about 115 s on 2 cores, 63 s of it
# Debian 13's arm64 root). Each one's output goes to its own log, printed whole and in order
# once it has ended, with its result and time; any failure fails the scenario after them all.
for suite in "${releases[@]}"; do
  start_job "a fresh $(release_name "$suite") root installs vadok by name" "$work/fresh-$suite.log" install_by_name "$suite"
done
for suite in "${releases[@]}"; do
  [ -n "${arm64_root[$suite]:-}" ] || continue
  start_job "a fresh $(release_name "$suite") arm64 root installs vadok by name" "$work/fresh-arm64-$suite.log" \
    install_by_name_arm64 "$suite"
done
status=0
wait_jobs repository || status=$?
[ "$status" -eq 0 ] || fail "a fresh root did not install vadok by name (above)"
[ -z "$arm64_skipped" ] || skip "package: the arm64 roots of the repository test: $arm64_skipped"
