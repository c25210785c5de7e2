#!/usr/bin/env bash
# What a cold build costs: configures and builds a checkout in a private folder
# with the compiler cache off, then prints the build's CPU time (user + sys of
# every compiler, linker and build step), its wall time at the -j given, the
# most expensive translation units and the link steps. With --tests it also
# runs the whole suite (ctest) and prints its wall and CPU time.
#
# Every change reports the build CPU it adds: run this on main and on the
# branch with the same options and give both "build CPU" lines.
#
# Usage: scripts/build-cost.sh [options] [-- extra cmake arguments]
#   -j N          parallel jobs (default: the number of CPUs the run may use)
#   --cpus LIST   pin configure, build and tests to these CPUs (taskset -c LIST),
#                 e.g. --cpus 0,1 -j2 for a 2-core machine
#   --tests       also run the test suite (ctest -j N) and report its cost
#   --src DIR     the checkout to measure (default: the one holding this script)
#   --out DIR     build folder (default: a new folder under /tmp); must not exist
#   --keep        keep the build folder afterwards
#   --target T    build target T instead of the default (what `make test` builds)
#   --top N       how many translation units to list (default 10)
# A compile's seconds are its compiler's CPU time (logged through ccache's
# CCACHE_PREFIX); links and other steps are their wall time from ninja's log.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
src=$here
jobs=""
cpus=""
run_tests=0
out=""
keep=0
target=""
top=10
while [ $# -gt 0 ]; do
  case "$1" in
    -j) jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    --cpus) cpus=$2; shift 2 ;;
    --tests) run_tests=1; shift ;;
    --src) src=$(cd "$2" && pwd); shift 2 ;;
    --out) out=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --target) target=$2; shift 2 ;;
    --top) top=$2; shift 2 ;;
    --) shift; break ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "build-cost.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
extra_cmake=("$@")

pin=()
if [ -n "$cpus" ]; then
  command -v taskset >/dev/null || { echo "build-cost.sh: taskset not found (util-linux)" >&2; exit 1; }
  pin=(taskset -c "$cpus")
fi
if [ -z "$jobs" ]; then
  jobs=$("${pin[@]}" nproc)
fi
if [ -z "$out" ]; then
  out=$(mktemp -d /tmp/build-cost.XXXXXX)
else
  [ ! -e "$out" ] || { echo "build-cost.sh: $out exists; a cold build needs a new folder" >&2; exit 1; }
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
fi
cleanup() { if [ "$keep" = 0 ]; then rm -rf "$out"; fi; }
trap cleanup EXIT

# Cold: no compiler cache, whatever the tree's CMake does with ccache. ccache
# still runs each compile through CCACHE_PREFIX, a wrapper that logs the CPU
# time the compiler took for its output (user + sys, in clock ticks).
export CCACHE_DISABLE=1
cpu_log=$out/.build-cost-cpu.tsv
: >"$cpu_log"
cat >"$out/.build-cost-wrap" <<'WRAP'
#!/bin/bash
"$@"; rc=$?
o=""; prev=""
for a in "$@"; do [ "$prev" = -o ] && o=$a; prev=$a; done
read -r -a st </proc/$$/stat
printf '%s\t%s\n' "$(( st[15] + st[16] ))" "$o" >>"$BUILD_COST_CPU_LOG"
exit $rc
WRAP
chmod +x "$out/.build-cost-wrap"
export CCACHE_PREFIX="$out/.build-cost-wrap" BUILD_COST_CPU_LOG="$cpu_log"
export TIMEFORMAT='%R %U %S'

secs() { awk -v s="$1" 'BEGIN { printf "%dm%04.1fs", int(s / 60), s - 60 * int(s / 60) }'; }
cpu_line() { # wall user sys
  awk -v w="$1" -v u="$2" -v s="$3" 'BEGIN {
    printf "wall %7.1f s   CPU %7.1f s (user %.1f + sys %.1f)   = %.1f CPU-minutes\n", w, u + s, u, s, (u + s) / 60 }'
}

echo "== build-cost: $src ($(git -C "$src" rev-parse --short HEAD 2>/dev/null || echo '?')$(
  [ -n "$(git -C "$src" status --porcelain 2>/dev/null)" ] && echo ', with local changes'))"
echo "   folder $out, -j$jobs${cpus:+, CPUs $cpus}, ccache off${extra_cmake[*]:+, cmake ${extra_cmake[*]}}"

log_cfg=$out/.build-cost-configure.log
if ! t_cfg=$( { time "${pin[@]}" cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      "${extra_cmake[@]}" >"$log_cfg" 2>&1; } 2>&1 ); then
  cat "$log_cfg" >&2; echo "build-cost.sh: configure failed" >&2; exit 1
fi

log_build=$out/.build-cost-build.log
build_args=(--build "$out" -j "$jobs")
[ -n "$target" ] && build_args+=(--target "$target")
if ! t_build=$( { time "${pin[@]}" cmake "${build_args[@]}" >"$log_build" 2>&1; } 2>&1 ); then
  tail -50 "$log_build" >&2; echo "build-cost.sh: build failed (log: $log_build)" >&2; keep=1; exit 1
fi

# ninja's log: start end mtime output hash (milliseconds). A step with several
# outputs shows once per output: count it once (same start, end and hash).
# A compile's time is the compiler's CPU time when the wrapper logged it, else
# the step's wall time; links and archives are wall time (a link also lists
# a test program's tests).
tick=$(getconf CLK_TCK)
steps=$out/.build-cost-steps.tsv
awk -F'\t' -v tick="$tick" '
  FILENAME == ARGV[1] { cpu[$2] = $1 / tick; next }
  FNR > 1 && !seen[$1 FS $2 FS $5]++ {
    p = $4; k = "other"
    if (p ~ /cmake_pch[^\/]*\.(gch|pch)$/) k = "pch"
    else if (p ~ /\.o$/) k = "compile"
    else if (p ~ /\.a$/) k = "archive"
    else if (p ~ /(^|\/)[^\/.]+$/ && p !~ /CMakeFiles/) k = "link"
    if (p in cpu) { t = cpu[p]; how = "cpu" } else { t = ($2 - $1) / 1000; how = "wall" }
    printf "%s\t%.2f\t%s\t%s\n", k, t, how, p
  }' "$cpu_log" "$out/.ninja_log" | sort -t$'\t' -k2,2gr >"$steps"

echo
echo "-- configure: $(cpu_line $t_cfg)"
echo "-- build:     $(cpu_line $t_build)"
read -r bw bu bs <<<"$t_build"
echo "   build CPU $(awk -v u="$bu" -v s="$bs" 'BEGIN { printf "%.0f", u + s }') s, wall $(awk -v w="$bw" 'BEGIN { printf "%.0f", w }') s at -j$jobs${cpus:+ on CPUs $cpus}"
awk -F'\t' '{ n[$1]++; t[$1] += $2; if ($3 == "cpu") c++ } END {
  printf "   %d steps (%d compiles timed by CPU): compile %.1f s in %d, precompiled headers %.1f s in %d,", NR, c, t["compile"], n["compile"], t["pch"], n["pch"]
  printf " links %.1f s in %d, archives %.1f s, other %.1f s\n", t["link"], n["link"], t["archive"], t["other"] }' "$steps"

echo
echo "-- the $top most expensive translation units (s)"
awk -F'\t' -v top="$top" '$1 == "compile" || $1 == "pch" {
  p = $4; sub(/^.*CMakeFiles\//, "", p); sub(/\.o$/, "", p)
  if (++n <= top) printf "   %7.1f  %s%s\n", $2, p, ($3 == "wall" ? " (wall)" : "") }' "$steps"

echo
echo "-- compile time per target (s)"
awk -F'\t' '$1 == "compile" || $1 == "pch" {
  p = $4; if (match(p, /CMakeFiles\/[^\/]+\.dir/)) { t = substr(p, RSTART + 11, RLENGTH - 15); s[t] += $2; n[t]++ } }
  END { for (t in s) printf "   %7.1f  %-28s %d steps\n", s[t], t, n[t] }' "$steps" | sort -k1,1gr

echo
echo "-- links and archives (wall s)"
awk -F'\t' '$1 == "link" || $1 == "archive" { printf "   %7.1f  %s%s\n", $2, $4, ($1 == "archive" ? " (archive)" : "") }' "$steps"
awk -F'\t' '$1 == "link" { t += $2; n++ } END { printf "   %7.1f  in all, %d links\n", t, n }' "$steps"

if [ "$run_tests" = 1 ]; then
  echo
  log_test=$out/.build-cost-ctest.log
  status=0
  t_test=$( { time (cd "$out" && PATH=/var/cache/kicad-trelvo/bin:$PATH "${pin[@]}" \
      ctest --output-on-failure -j "$jobs" >"$log_test" 2>&1); } 2>&1 ) || status=$?
  t_test=$(tail -1 <<<"$t_test")
  echo "-- tests:     $(cpu_line $t_test)"
  grep -E '^[0-9]+% tests passed|tests failed out of' "$log_test" | sed 's/^/   /' || true
  echo "   slowest tests (s):"
  # awk, not head, takes the first five: head would close the pipe under sort,
  # and pipefail would end the script with its SIGPIPE.
  awk '/Test +#[0-9]+: / { print }' "$log_test" | sed -E 's/.*Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec.*/\2\t\1/' |
    sort -k1,1gr | awk -F'\t' 'NR <= 5 { printf "   %7.1f  %s\n", $1, $2 }'
  if [ "$status" != 0 ]; then
    keep=1
    # ctest's own list ("N:name" a line), else the names its output gives.
    failed=$out/Testing/Temporary/LastTestsFailed.log
    if [ -s "$failed" ]; then
      names=$(cut -d: -f2- "$failed")
    else
      names=$(sed -n '/The following tests FAILED:/,$ { s/^[[:space:]]*[0-9]* - \([^ ]*\).*/\1/p }' "$log_test")
    fi
    echo "build-cost.sh: tests failed:${names:+ $(paste -sd' ' <<<"$names")}; log: $log_test" >&2
    exit 1
  fi
fi

echo
if [ "$keep" = 1 ]; then echo "== build folder kept: $out"; fi
