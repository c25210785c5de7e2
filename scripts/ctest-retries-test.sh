#!/usr/bin/env bash
# Runs scripts/ctest-retries.sh on a small project whose tests fail their
# first try in the ways ctest reports (a failure, a crash), next to tests that
# pass, skip, are disabled or fail every try, and checks that it names exactly
# the ones that passed on their second try and keeps ctest's exit status.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0

# A test that fails the first time it runs in a folder and passes after.
cat >"$work/once.sh" <<'SH'
mark="$1.mark"
if [ -e "$mark" ]; then exit 0; fi
: >"$mark"
case "$2" in crash) kill -SEGV $$ ;; *) echo "first try fails"; exit 1 ;; esac
SH
cat >"$work/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(second_tries NONE)
enable_testing()
set(once bash "${CMAKE_SOURCE_DIR}/once.sh")
add_test(NAME steady COMMAND true)
add_test(NAME fails_once COMMAND ${once} "${CMAKE_BINARY_DIR}/a" fail)
add_test(NAME "Shared.*" COMMAND ${once} "${CMAKE_BINARY_DIR}/b" fail)
add_test(NAME Suite.AVeryLongTestNameThatFillsTheWholeColumnOfDotsAndMore/Param_0 COMMAND ${once} "${CMAKE_BINARY_DIR}/c" crash)
add_test(NAME always_fails COMMAND false)
add_test(NAME skips COMMAND bash -c "exit 77")
set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME disabled COMMAND false)
set_tests_properties(disabled PROPERTIES DISABLED TRUE)
CMAKE

expect() { # what, wanted, got
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: wanted [$2], got [$3]"
    fails=$((fails + 1))
  fi
}
run() { # build folder, ctest arguments... -> the summary line; exit status in $status
  cmake -S "$work" -B "$1" >/dev/null || { echo "FAIL: configure"; exit 1; }
  local build=$1; shift
  out=$(cd "$build" && bash "$root/scripts/ctest-retries.sh" "$@" 2>/dev/null)
  status=$?
  summary=$(grep '^tests that needed a second try:' <<<"$out")
}

run "$work/b1" --repeat until-pass:2 -j2
expect "second tries" \
  "tests that needed a second try: fails_once Shared.* Suite.AVeryLongTestNameThatFillsTheWholeColumnOfDotsAndMore/Param_0" \
  "$summary"
expect "a test that fails every try fails the run" 8 "$status"
expect "summary is the last line" "$summary" "$(tail -1 <<<"$out")"

# Their marks are set: every flaky test now passes its first try.
run "$work/b1" --repeat until-pass:2 -E always_fails
expect "a clean run names none" "tests that needed a second try: none" "$summary"
expect "a clean run passes" 0 "$status"

# Without repeats a failed first try is a failure, not a second try.
run "$work/b2" -R fails_once
expect "no repeat" "tests that needed a second try: none" "$summary"
expect "no repeat fails" 8 "$status"

[ "$fails" = 0 ] && echo "ctest-retries: all cases pass"
exit $((fails > 0))
