#!/usr/bin/env bash
# Refreshes tests/test-costs.txt, the test times a fresh build folder starts
# from (so that a cold ctest run starts the long tests first), from the times
# ctest recorded in a build folder after a whole run.
# Usage: scripts/test-costs.sh [build folder]   (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
src=$build/Testing/Temporary/CTestCostData.txt
[ -f "$src" ] || { echo "test-costs.sh: no $src; run the whole suite there first" >&2; exit 1; }
# Tests under a second change nothing in the order that matters.
awk '$0 == "---" { exit } NF == 3 && $3 >= 1 { printf "%s 1 %.1f\n", $1, $3 }' "$src" | LC_ALL=C sort >"$here/tests/test-costs.txt.new"
echo "---" >>"$here/tests/test-costs.txt.new"
mv "$here/tests/test-costs.txt.new" "$here/tests/test-costs.txt"
echo "tests/test-costs.txt: $(grep -c ' 1 ' "$here/tests/test-costs.txt") tests of a second or more"
