#!/usr/bin/env bash
# The test command's rules for combining results, on a small umbrella of its own
# (tests/umbrella/step.cmake, tests/umbrella/step, tests/lib/summary.py): a part whose first
# command fails before one that passes fails (the companion part of the former runner went on
# past it); a failing step then a skipping one fails the part; a setup that skipped makes its
# users skip without running them, also through a setup that needs it; a user of a setup that failed counts as failed; skips alone
# pass the run, but not under CI=true.
#   tests/umbrella/runner_test.sh SOURCE_DIR
set -euo pipefail
src=${1:?usage: runner_test.sh SOURCE_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; cat "$work/summary.log" 2>/dev/null; exit 1; }

mkdir -p "$work/project"
cat > "$work/project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(runner_cases NONE)
enable_testing()
set(VADOK_ROOT "$src")
set(VADOK_CPUS 2)
set(marks "$work/build/marks")
include("$src/tests/umbrella/step.cmake")
vadok_step(companion/two-commands COMMAND bash -c "set -e\nfalse\ntouch $work/went-on")
vadok_step(boot/first COMMAND false)
vadok_step(boot/second AFTER boot/first COMMAND sh -c "echo 'SKIPPED: no guest here'\nexit 77")
vadok_step(setup/skips SETUP skips COMMAND sh -c "echo 'SKIPPED: needs root'\nexit 77")
vadok_step(skipper/user NEEDS skips COMMAND touch "$work/user-ran")
vadok_step(setup/chained NEEDS skips SETUP chained COMMAND touch "$work/chained-ran")
vadok_step(chain/user NEEDS chained COMMAND touch "$work/chain-user-ran")
vadok_step(setup/fails SETUP fails COMMAND false)
vadok_step(orphan/user NEEDS fails COMMAND true)
vadok_step(fine/one CPUS one COMMAND true)
CMAKE
echo '{"version": {"major": 1, "minor": 0}, "local": [{"cpus": [{"id": "0", "slots": 2}]}]}' > "$work/resources.json"
cmake -S "$work/project" -B "$work/build" > "$work/configure.log" || { cat "$work/configure.log"; exit 1; }

# run LABEL_REGEX [SUMMARY_OPTION...]: the umbrella's ctest and the summary; the summary's status
run() {
  local label=$1 status=0
  shift
  rm -rf "$work/build/marks" "$work/build/logs" "$work/build/junit.xml"
  (cd "$work/build" && ctest -j 8 -L "$label" --resource-spec-file "$work/resources.json" \
     --output-junit "$work/build/junit.xml" > "$work/ctest.log" 2>&1) || status=$?
  python3 "$src/tests/lib/summary.py" --merge "$work/report.xml" --umbrella "$work/build/junit.xml" \
    --ctest-status "$status" "$@" > "$work/summary.log" || return $?
}

status=0
run . || status=$?
[ "$status" -eq 1 ] || fail "a run with failures ended $status"
# Each part as the one rule says: PART and the start of its summary line.
while read -r part expected; do
  grep -q "^$part: $expected in " "$work/summary.log" || fail "$part is not $expected"
done <<'CASES'
companion FAILED
boot FAILED
skipper skipped
chain skipped
orphan FAILED
fine passed
setup FAILED
CASES
[ ! -e "$work/went-on" ] || fail "the companion went on past its failing first command"
for ran in user-ran chained-ran chain-user-ran; do
  [ ! -e "$work/$ran" ] || fail "a test that needs a skipped setup ran ($ran)"
done
grep -q "chain/user: skipped: chained skipped: skips skipped: needs root" "$work/summary.log" ||
  fail "the skip's reason is not passed along"
grep -q "skipper/user: skipped: skips skipped: needs root" "$work/summary.log" ||
  fail "the skip's reason is not the setup's"
grep -q "<testcase name=\"fine/one\"" "$work/report.xml" || fail "the merged report lacks a case"

status=0
run '^(skipper|chain|fine)$' || status=$?
[ "$status" -eq 0 ] || fail "skips alone ended $status outside CI"
status=0
run '^(skipper|chain|fine)$' --ci || status=$?
[ "$status" -eq 1 ] || fail "skips alone ended $status under CI=true"
echo "the runner's rules hold"
