#!/usr/bin/env bash
# Runs ctest with the arguments given, in the current folder, and ends by
# naming every test that failed a try and passed on a later one. With
# `--repeat until-pass:N` such a test counts as passed, and a test that is
# flaky would never be seen. ctest's own output and exit status are kept.
#
# Usage (from a build folder): bash scripts/ctest-retries.sh [ctest arguments]
set -uo pipefail

log=$(mktemp)
trap 'rm -f "$log"' EXIT
ctest "$@" | tee "$log"
status=${PIPESTATUS[0]}

# A result line: "  3/120 Test  #17: name .....   Passed   0.1 sec" for a
# first try, the same without the count for a repeat. Skipped and disabled
# tests are no failed try.
retried=$(awk '
  {
    if (!match($0, /^ *([0-9]+\/[0-9]+ +)?Test +#[0-9]+: /)) next
    head = substr($0, 1, RLENGTH); rest = substr($0, RLENGTH + 1)
    sub(/^.*#/, "", head); sub(/:.*$/, "", head)
    if (!match(rest, / \.\.\.+ *(\*\*\*|Passed)/)) next
    name = substr(rest, 1, RSTART - 1)
    state = rest; sub(/^.* \.\.\.+ */, "", state)
    id = head + 0; names[id] = name
    if (state ~ /^Passed/) last[id] = "passed"
    else if (state ~ /^\*\*\*(Skipped|Not Run \(Disabled\))/) last[id] = "skipped"
    else { last[id] = "failed"; failed[id] = 1 }
  }
  END {
    for (id in failed) if (last[id] == "passed") printf "%d\t%s\n", id, names[id]
  }' "$log" | sort -n | cut -f2 | paste -sd' ' -)

echo
echo "tests that needed a second try: ${retried:-none}"
exit "$status"
