#!/usr/bin/env bash
# Which checker scripts/check-style gives each file, on a small git tree of its own: a shell
# file that none takes (its first line neither runs a shell shellcheck reads nor says
# "# shellcheck shell=") is named and fails the check; every other file goes to its checker,
# and a file of no kind the check knows to none.
#   check_style_selection.sh SOURCE_TREE
set -euo pipefail
source_tree=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

# PATH | FIRST LINE | the checker that takes it ("unchecked": none, and the check fails;
# "-": none, as no checker is for such a file)
cases='
tests/a/scenarios/10-start.sh   | echo start                      | unchecked
tests/a/scenarios/20-stop       | echo stop                       | unchecked
tests/a/lib.sh                  | f() { :; }                      | unchecked
tests/a/sourced                 | # shellcheck shell=zsh          | unchecked
tests/a/tool.zsh                | #!/bin/zsh                      | unchecked
tests/a/env-tool                | #!/usr/bin/env zsh              | unchecked
tests/b/scenarios/10-start.sh   | # shellcheck shell=bash         | shellcheck
tests/b/lib.sh                  | # shellcheck shell=sh disable=SC2034 | shellcheck
tests/b/tool                    | #!/bin/sh                       | shellcheck
tests/b/bash-tool               | #!/usr/bin/env bash             | shellcheck
tests/b/env-options             | #!/usr/bin/env -S bash -e       | shellcheck
tests/b/dash-tool               | #!/bin/dash                     | shellcheck
tests/lib/releases                | # shellcheck shell=bash         | shellcheck
tests/b/check.py                | import sys                      | pyflakes
tests/b/py-tool                 | #!/usr/bin/env python3          | pyflakes
demo/www/page.js                | "use strict";                   | node
tests/b/node-tool               | #!/usr/bin/env node             | node
src/a.cpp                       | int a;                          | clang-format
src/a.h                         | #pragma once                    | clang-format
debian/rules                    | #!/usr/bin/make -f              | -
tests/b/README.md               | # Notes                         | -
tests/b/corpus/one              | 1,2,3                           | -
'
expected=() wanted_unchecked=()
while IFS='|' read -r path line checker; do
  path=$(echo "$path" | xargs) checker=$(echo "$checker" | xargs)
  line=${line# } line=${line%"${line##*[! ]}"}
  [ -n "$path" ] || continue
  mkdir -p "$tree/$(dirname "$path")"
  printf '%s\necho more\n' "$line" > "$tree/$path"
  case $checker in
    unchecked) wanted_unchecked+=("  $path") ;;
    -) ;;
    *) expected+=("$checker	$path") ;;
  esac
done <<< "$cases"
mkdir -p "$tree/scripts" "$tree/tests/style"
cp "$source_tree/scripts/check-style" "$tree/scripts/check-style"
cp "$source_tree/tests/style/check-style" "$tree/tests/style/check-style"
expected+=("shellcheck	scripts/check-style" "shellcheck	tests/style/check-style")
git -C "$tree" init -q
git -C "$tree" add -A

fails=0
# run NAME WANTED_STATUS: the selection in the tree as it is now, against the table.
run() {
  local status=0 got wanted
  "$tree/scripts/check-style" --selection > "$tree/.out" 2> "$tree/.err" || status=$?
  got=$(sort "$tree/.out")
  wanted=$(printf '%s\n' "${expected[@]}" | sort)
  if [ "$got" != "$wanted" ]; then
    echo "FAILED: $1: the checkers' files differ (< wanted, > check-style's)"
    diff <(echo "$wanted") <(echo "$got") || true
    fails=$((fails + 1))
  fi
  got=$(grep '^  ' "$tree/.err" | sort || true)
  wanted=$( [ ${#wanted_unchecked[@]} -eq 0 ] || printf '%s\n' "${wanted_unchecked[@]}" | sort)
  if [ "$got" != "$wanted" ]; then
    echo "FAILED: $1: the files no checker takes differ (< wanted, > check-style's)"
    diff <(echo "$wanted") <(echo "$got") || true
    fails=$((fails + 1))
  fi
  if [ "$status" -ne "$2" ]; then
    echo "FAILED: $1: status $status, not $2"
    cat "$tree/.err"
    fails=$((fails + 1))
  fi
  [ "$fails" -gt 0 ] || echo "$1: as wanted (status $status)"
}
run "with shell files that no checker takes" 1
# Without them the same tree passes.
for f in "${wanted_unchecked[@]}"; do git -C "$tree" rm -q --cached "${f#  }"; done
wanted_unchecked=()
run "without them" 0
[ "$fails" -eq 0 ]
