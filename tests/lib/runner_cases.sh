#!/usr/bin/env bash
# The one rule for combining results, on small fixtures: combine_status on a table of
# statuses, jobs side by side (start_job, wait_jobs), and tests/lib/run-scenarios on folders
# of scenarios that pass, fail, skip or outlast their time limit, with the whole's status, the
# results and the JUnit report of each.
#   tests/lib/runner_cases.sh   (ctest: lib_runner_cases)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib/scenario.sh
. "$here/scenario.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # WHAT GOT WANT
  if [ "$2" = "$3" ]; then echo "ok: $1: $2"; else echo "FAILED: $1: $2, not $3"; failures=$((failures + 1)); fi
}

# STATUSES → WHOLE. A boot that fails then one that skips (scripts/test-boot's boots) is a
# failure, as is a skip then a failure; a failure keeps its own status.
while read -r want statuses; do
  read -r -a given <<< "$statuses"
  check "combine_status ${statuses:-(none)}" "$(combine_status "${given[@]}")" "$want"
done <<'CASES'
1 1 77
1 77 1
2 0 2 77 1
77 77 0
77 0 77
0 0 0
0
CASES

# Jobs side by side (start_job, wait_jobs: scripts/test-boot's boots, the repository's fresh
# roots): a boot that fails and then one that skips fail the whole; a job whose first command
# fails fails, though its last one passes.
# jobs CASE WANT COMMAND...: each COMMAND (a shell text) a job; the status of them all.
jobs() {
  local name=$1 want=$2 i=0 status=0 text
  shift 2
  mkdir -p "$work/jobs-$name"
  for text in "$@"; do
    i=$((i + 1))
    start_job "job $i" "$work/jobs-$name/$i.log" eval "$text"
  done
  wait_jobs "case-$name" > "$work/jobs-$name/output" || status=$?
  check "jobs $name: the status of them all" "$status" "$want"
}
jobs fail-then-skip 1 'exit 1' 'exit 77'
jobs skip-then-fail 3 'exit 77' 'exit 3'
jobs skip-then-pass 77 'exit 77' 'true'
jobs all-pass 0 'true' 'true'
jobs first-command-fails 1 'false; true'
check "jobs: each job's result in the output" "$(grep -c '^=== case-fail-then-skip: job [12]: \(FAILED\|skipped\) after' "$work/jobs-fail-then-skip/output")" 2

# scenarios CASE FILE:BODY...: a folder of scenarios for a case.
scenarios() {
  local dir=$work/$1 spec
  shift
  mkdir -p "$dir"
  for spec in "$@"; do printf '%s\n' "${spec#*:}" > "$dir/${spec%%:*}.sh"; done
}
# run_case CASE WANT_STATUS WANT_RESULTS [OPTION...]: the runner on the case's folder.
run_case() {
  local name=$1 want=$2 want_results=$3 status
  shift 3
  "$here/run-scenarios" --tier "case-$name" --out "$work/$name/out" --junit "$work/$name/junit.xml" "$@" \
    "$work/$name"/*.sh > "$work/$name/output" 2>&1
  status=$?
  check "$name: the whole's status" "$status" "$want"
  check "$name: its status file" "$(cat "$work/$name/out/status")" "$want"
  check "$name: the results" "$(sed 's/ after [0-9.]* s\| in [0-9.]* s//' "$work/$name/out/results" | paste -sd';')" "$want_results"
}
# junit_has CASE PATTERN: the case's JUnit report holds the extended regular expression PATTERN.
junit_has() {
  if grep -Eq "$2" "$work/$1/junit.xml"; then echo "ok: $1: the report has $2"; else
    echo "FAILED: $1: the report has no $2:"; cat "$work/$1/junit.xml"; failures=$((failures + 1)); fi
}

scenarios fail-then-skip '10-first:fail "the first one fails"' '20-second:skip "nothing to run it on"'
run_case fail-then-skip 1 'first: FAILED: the first one fails;second: skipped: nothing to run it on'
junit_has fail-then-skip '<testsuite name="case-fail-then-skip" tests="2" failures="1" errors="0" skipped="1"'
junit_has fail-then-skip '<testcase classname="case-fail-then-skip" name="first" time="[0-9.]+"><failure message="the first one fails">'
junit_has fail-then-skip '<testcase [^>]*name="second"[^>]*><skipped message="nothing to run it on"/>'

scenarios skip-then-pass '10-first:skip "no chip here"' '20-second:echo fine'
run_case skip-then-pass 77 'first: skipped: no chip here;second: passed'

scenarios all-pass '10-one:true' '20-two:pass "done"' '30-three:[ 1 -eq 1 ]'
run_case all-pass 0 'one: passed;two: passed;three: passed'
junit_has all-pass 'tests="3" failures="0" errors="0" skipped="0"'

# A scenario's status is its first failing command's (set -e), not its last one's.
scenarios set-e '10-early:false; echo "still here"'
run_case set-e 1 'early: FAILED: status 1'

# A scenario over its time limit fails, with timeout's status.
scenarios time-limit $'10-slow:# time limit: 1 s\nsleep 10' '20-after:true'
run_case time-limit 124 'slow: FAILED: not done after the time limit of 1 s;after: passed'

scenarios must-pass '10-install:fail "not installed"' '20-rest:true'
run_case must-pass 1 'install: FAILED: not installed;rest: FAILED: not run: install did not pass' --must-pass install

# The setup's recover runs after a failure; with --stop-unrecovered its failure ends the run.
printf 'recover() { echo recovered >> "%s"; false; }\n' "$work/recovered" > "$work/setup.sh"
scenarios unrecovered '10-a:fail "a broke it"' '20-b:true'
run_case unrecovered 1 'a: FAILED: a broke it;b: FAILED: not run: no return to where the scenarios begin after a failed' \
  --setup "$work/setup.sh" --stop-unrecovered
check "unrecovered: recover ran once" "$(wc -l < "$work/recovered")" 1

scenarios stop-on-failure '10-a:true' '20-b:false' '30-c:true'
run_case stop-on-failure 1 'a: passed;b: FAILED: status 1;c: FAILED: not run: b failed' --stop-on-failure

[ "$failures" -eq 0 ] || { echo "$failures cases failed"; exit 1; }
echo "all cases passed"
