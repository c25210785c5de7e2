#!/usr/bin/env bash
# Compiles what scripts/fuzz.sh builds with clang (the libraries the fuzz
# targets link, and the targets themselves) from a gcc build folder's compile
# commands, so a construct only gcc accepts fails the test run instead of the
# next fuzz run. Only clang's front end runs (-fsyntax-only: whether clang
# accepts the code is the question, and code generation took a third of the
# time); a unit whose command and every file it read are as at its last pass
# is not checked again. Run by the test run (ctest clang_fuzz_sources).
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
# A unit's key: its command and the bytes of every file its last check read
# (clang's dependency list); empty without a list or when a file has gone.
# One "<dependency list>\t<command>" line in, one key line out.
key_of() {
  python3 -c '
import hashlib, shlex, sys
for line in sys.stdin:
    deps, command = line.rstrip("\n").split("\t", 1)
    try:
        files = shlex.split(open(deps).read().replace("\\\n", " "))[1:]
        h = hashlib.sha256(command.encode())
        for f in files:
            h.update(f.encode() + b"\0" + open(f, "rb").read())
        print(h.hexdigest())
    except OSError:
        print()
'
}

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
fresh=0
compiler=$("$cxx" --version | head -1)
mapfile -t keys < <(for i in "${!units[@]}"; do printf '%s\t%s\n' "$out/unit-$i.d" "$compiler ${units[$i]}"; done | key_of)
for i in "${!units[@]}"; do
  eval "unit=(${units[$i]})"
  log="$out/unit-$i.log" deps="$out/unit-$i.d" passed="$out/unit-$i.passed"
  key=${keys[$i]}
  if [ -n "$key" ] && [ "$(cat "$passed" 2>/dev/null)" = "$key" ]; then
    fresh=$((fresh + 1))
    continue
  fi
  rm -f "$passed"
  logs+=("$log")
  ( "$cxx" "${unit[@]:1}" -Wno-unknown-warning-option -w -fsyntax-only -MD -MF "$deps" "${unit[0]}" >"$log" 2>&1 &&
      printf '%s\t%s\n' "$deps" "$compiler ${units[$i]}" | key_of >"$passed" ) &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then wait "${pids[0]}" || status=1; pids=("${pids[@]:1}"); fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
if [ "$status" != 0 ]; then
  for log in "${logs[@]}"; do [ -s "$log" ] && cat "$log" >&2; done
  echo "clang-fuzz-check: $($cxx --version | head -1) rejects a source that scripts/fuzz.sh builds" >&2
  exit 1
fi
echo "clang-fuzz-check: ${#units[@]} units compile with $compiler" \
  "($fresh unchanged since their last check)"
