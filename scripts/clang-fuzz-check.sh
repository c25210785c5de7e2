#!/usr/bin/env bash
# Compiles what scripts/fuzz.sh builds with clang (the libraries the fuzz
# targets link, and the targets themselves) from a gcc build folder's compile
# commands, so a construct only gcc accepts fails the test run instead of the
# next fuzz run. Objects go through ccache when present: an unchanged batch
# costs nothing the second time. Run by the test run (ctest clang_fuzz_sources).
# Usage: clang-fuzz-check.sh <build folder> [jobs, default 2]
set -euo pipefail
build=$(cd "${1:?usage: clang-fuzz-check.sh <build folder> [jobs]}" && pwd)
cd "$(dirname "$0")/.."
jobs=${2:-2}
cxx=clang++
command -v "$cxx" >/dev/null || {
  echo "clang-fuzz-check: $cxx is missing; scripts/install-deps.sh installs clang" >&2
  exit 1
}
[ -f "$build/compile_commands.json" ] || {
  echo "clang-fuzz-check: no $build/compile_commands.json; configure the build first" >&2
  exit 1
}
out="$build/clang-check"
mkdir -p "$out"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(env CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true ccache)
fi

# One line per unit: the source, then its flags (gcc's own options dropped,
# no optimisation: only whether clang accepts the code matters). The fuzz
# targets take the flags of the library they link.
mapfile -t units < <(python3 - "$build/compile_commands.json" "$PWD" <<'EOF'
import json, shlex, sys, glob, os
commands, root = json.load(open(sys.argv[1])), sys.argv[2]
libs = ("kicad-core/", "kicad-platform/", "zelk-eda-checks/")
core_flags = None
for e in commands:
    args = shlex.split(e["command"])
    obj = args[args.index("-o") + 1]
    if not obj.startswith(libs) or e["file"].endswith("cmake_pch.hxx.cxx"):
        continue
    rest = args[1:args.index("-o")] + args[args.index("-o") + 2:]
    # gcc's precompiled header is not clang's: each unit compiles without it,
    # which also shows that it includes what it uses.
    for i in range(len(rest) - 1, 0, -1):
        if rest[i - 1] == "-include" and rest[i].endswith("cmake_pch.hxx"):
            del rest[i - 1:i + 1]
    flags = [a for a in rest
             if a not in ("-c", e["file"], "-Wno-subobject-linkage", "-Winvalid-pch") and not a.startswith(("-O", "-g"))]
    if "kicad_core.dir" in obj:
        core_flags = flags
    print(shlex.join([e["file"]] + flags))
for src in sorted(glob.glob(os.path.join(root, "fuzz", "*_fuzz.cpp"))):
    print(shlex.join([src] + (core_flags or ["-std=c++20", "-I" + root])))
EOF
)
[ "${#units[@]}" -gt 0 ] || { echo "clang-fuzz-check: no library sources in the compile commands" >&2; exit 1; }

status=0
pids=()
logs=()
for i in "${!units[@]}"; do
  eval "unit=(${units[$i]})"
  log="$out/unit-$i.log"
  logs+=("$log")
  "${launcher[@]}" "$cxx" "${unit[@]:1}" -Wno-unknown-warning-option -O0 -g0 -w -c "${unit[0]}" \
    -o "$out/unit-$i.o" >"$log" 2>&1 &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then wait "${pids[0]}" || status=1; pids=("${pids[@]:1}"); fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
if [ "$status" != 0 ]; then
  for log in "${logs[@]}"; do [ -s "$log" ] && cat "$log" >&2; done
  echo "clang-fuzz-check: $($cxx --version | head -1) rejects a source that scripts/fuzz.sh builds" >&2
  exit 1
fi
echo "clang-fuzz-check: ${#units[@]} units compile with $($cxx --version | head -1)"
