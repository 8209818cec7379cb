# shellcheck shell=bash disable=SC2154
# Fresh roots of each release, amd64 and arm64, install vadok by name from the signed
# repository, side by side (install_by_name, install_by_name_arm64 of tests/repository/lib.sh);
# skipped after the amd64 ones where no arm64 program runs here.
# time limit: 1200 s
for suite in "${releases[@]}"; do
  start_step "a fresh $(release_name "$suite") root installs vadok by name" install_by_name "$suite"
done
for suite in "${releases[@]}"; do
  [ -n "${arm64_root[$suite]:-}" ] || continue
  start_step "a fresh $(release_name "$suite") arm64 root installs vadok by name" install_by_name_arm64 "$suite"
done
steps_failed=0
for i in "${!step_pids[@]}"; do
  echo "=== repository: ${step_names[$i]}"
  result=0
  wait "${step_pids[$i]}" || result=$?
  cat "${step_logs[$i]}"
  [ "$result" -eq 0 ] || { echo "=== repository: ${step_names[$i]}: FAILED (status $result)"; steps_failed=1; }
done
[ "$steps_failed" -eq 0 ] || fail "a fresh root did not install vadok by name (above)"
[ -z "$arm64_skipped" ] || skip "package: the arm64 roots of the repository test: $arm64_skipped"
