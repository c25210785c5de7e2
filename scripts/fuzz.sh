#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) with clang in build-fuzz/ and
# runs each for a bounded time, all in parallel, seeded from KiCad's demos.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target ...]
# A crash leaves its input in build-fuzz/artifacts/<target>/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
out=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$out" -G Ninja -DTRELVO_FUZZ=ON -DTRELVO_TESTS=OFF \
  -DTRELVO_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
cmake --build "$out" -j"${FUZZ_BUILD_JOBS:-4}" --target "${targets[@]}"

# Seeds: small demo and library files whole, and the first 8 KiB of larger ones.
seeds="$out/seeds"
if [ ! -d "$seeds" ]; then
  mkdir -p "$seeds"
  i=0
  while IFS= read -r -d '' f; do
    i=$((i + 1))
    head -c 8192 "$f" >"$seeds/seed-$i"
  done < <(find /usr/share/kicad/demos tests/fixtures/sexpr -type f \( -name '*.kicad_pcb' -o \
    -name '*.kicad_sch' -o -name '*.kicad_sym' -o -name '*.kicad_mod' -o -name '*.kicad_dru' -o \
    -name '*-lib-table' -o -name '*.sexpr' \) -print0 2>/dev/null | sort -z | head -z -n 300)
fi

# Targets that read inputs of their own kind are seeded from those alone:
# fuzz/seeds/<target without _fuzz>/ and whole files picked here. Schematic
# sheets are only read whole, so that target takes longer inputs.
own_seed_files() {
  local demos=(/usr/share/kicad/demos /var/cache/kicad-trelvo/kicad10-root/usr/share/kicad/demos)
  case "$1" in
    sch_sheet_fuzz)
      find "${demos[@]}" tests/fixtures/sch -name '*.kicad_sch' -size -64k -print0 2>/dev/null ;;
    symbol_library_fuzz)
      find /usr/share/kicad/symbols -name '*.kicad_sym' -size -16k -print0 2>/dev/null | sort -z | head -z -n 60 ;;
    lib_tables_fuzz)
      find /usr/share/kicad/template -name '*-lib-table' -print0 2>/dev/null
      for lib in Resistor_SMD Package_SO Package_QFP Connector_USB MountingHole RF_Antenna; do
        find "/usr/share/kicad/footprints/$lib.pretty" -name '*.kicad_mod' -size -16k -print0 2>/dev/null |
          sort -z | head -z -n 15
      done ;;
  esac
}
max_len_of() {
  case "$1" in
    sch_sheet_fuzz) echo 65536 ;;
    *) echo 16384 ;;
  esac
}
seed_dirs_of() {
  local t="$1" own="$out/seeds-$1" i=0
  if [ ! -d "$own" ]; then
    mkdir -p "$own"
    [ -d "fuzz/seeds/${t%_fuzz}" ] && cp "fuzz/seeds/${t%_fuzz}"/* "$own"/
    while IFS= read -r -d '' f; do
      i=$((i + 1))
      cp "$f" "$own/file-$i"
    done < <(own_seed_files "$t")
  fi
  if [ -n "$(ls -A "$own")" ]; then echo "$own"; else echo "$seeds"; fi
}

# This kind of VM makes returning memory to the system very slow; ASan's
# periodic release then shows up as a false "timeout". Keep freed memory.
export ASAN_OPTIONS="${ASAN_OPTIONS:-allocator_release_to_os_interval_ms=-1:quarantine_size_mb=32}"

pids=()
for t in "${targets[@]}"; do
  corpus="$out/corpus/$t"
  artifacts="$out/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  nice -n 10 "$out/fuzz/$t" "$corpus" "$(seed_dirs_of "$t")" -max_total_time="$seconds" -max_len="$(max_len_of "$t")" \
    -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    >"$out/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  if wait "${pids[$i]}"; then
    echo "${targets[$i]}: clean, $(grep -o 'stat::number_of_executed_units: [0-9]*' "$out/${targets[$i]}.log" | tail -1 | awk '{print $2}') runs in ${seconds}s"
  else
    echo "${targets[$i]}: FAILED, see $out/${targets[$i]}.log and $out/artifacts/${targets[$i]}/"
    status=1
  fi
done
exit $status
