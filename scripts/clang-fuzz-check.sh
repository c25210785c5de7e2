#!/usr/bin/env bash
# Compiles what scripts/fuzz.sh builds with clang (the libraries the fuzz
# targets link, and the targets themselves) from a gcc build folder's compile
# commands, so a construct only gcc accepts fails the test run instead of the
# next fuzz run. Only clang's front end runs (-fsyntax-only: whether clang
# accepts the code is the question, and code generation took a third of the
# time), once over each folder's unity batches together; a unit whose
# command and every file it read are as at its last pass
# is not checked again. Parsing nlohmann/json.hpp in every unit was a fifth
# of the check: the units that include it load it from a precompiled header
# of clang's own, built once per set of flags. Run by the test run (ctest clang_fuzz_sources).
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

# One "<family>\t<unit>" line per unit: the family of flags whose precompiled
# JSON header it loads (-1: none, it never includes JSON), then the source and
# its flags (gcc's own options dropped, no optimisation: only whether clang
# accepts the code matters). The fuzz targets take the flags of the library
# they link. Each family's flags go to $out/family-<n>.flags.
rm -f "$out"/family-*.flags
mapfile -t units < <(python3 - "$build/compile_commands.json" "$PWD" "$out" <<'EOF'
import json, shlex, sys, glob, os, re
commands, root, out = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3]
libs = ("kicad-core/", "kicad-platform/", "zelk-eda-checks/")
core_flags = None
families = {}
batches = {}

def uses_json(src):
    # A unity batch includes its sources by path from the checkout root.
    text = open(src, errors="replace").read()
    incs = re.findall(r'^#include "([^"]+\.cpp)"', text, re.M)
    if any(os.path.isabs(i) for i in incs):  # a folder's unit: its batches
        return any(uses_json(i) for i in incs)
    texts = [text] + [open(os.path.join(root, inc), errors="replace").read()
                      for inc in incs if os.path.isfile(os.path.join(root, inc))]
    return any("<nlohmann/json.hpp>" in t for t in texts)

def unit(src, flags):
    family = -1
    if uses_json(src):
        family = families.setdefault(shlex.join(flags), len(families))
    print(f"{family}\t{shlex.join([src] + flags)}")

for e in commands:
    args = shlex.split(e["command"])
    obj = args[args.index("-o") + 1]
    if not obj.startswith(libs) or e["file"].endswith("cmake_pch.hxx.cxx"):
        continue
    rest = args[1:args.index("-o")] + args[args.index("-o") + 2:]
    # gcc's precompiled header is not clang's.
    for i in range(len(rest) - 1, 0, -1):
        if rest[i - 1] == "-include" and rest[i].endswith("cmake_pch.hxx"):
            del rest[i - 1:i + 1]
    flags = [a for a in rest
             if a not in ("-c", e["file"], "-Wno-subobject-linkage", "-Winvalid-pch") and not a.startswith(("-O", "-g"))]
    if "kicad_core.dir" in obj:
        core_flags = flags
    m = re.match(r"(.*/unity/[^/]+/.+)_\d+\.cpp$", e["file"])
    if m:
        batches.setdefault((m.group(1), shlex.join(flags)), (flags, []))[1].append(e["file"])
    else:
        unit(e["file"], flags)
# A folder's batches are checked as one unit: the templates they share are
# instantiated once, not once a batch (a fifth of the check). Names at file
# scope are unique within a folder, so a clash here is one the gcc build
# meets as soon as its batches are cut elsewhere.
for (stem, _), (flags, files) in sorted(batches.items()):
    merged = os.path.join(out, "folder-" + os.path.basename(stem) + ".cpp")
    text = "".join(f'#include "{f}"\n' for f in sorted(files))
    if not os.path.exists(merged) or open(merged).read() != text:
        with open(merged, "w") as f:
            f.write(text)
    unit(merged, flags)
for src in sorted(glob.glob(os.path.join(root, "fuzz", "*_fuzz.cpp"))):
    unit(src, core_flags or ["-std=c++20", "-I" + root])
for flags, n in families.items():
    with open(os.path.join(out, f"family-{n}.flags"), "w") as f:
        f.write(flags + "\n")
EOF
)
[ "${#units[@]}" -gt 0 ] || { echo "clang-fuzz-check: no library sources in the compile commands" >&2; exit 1; }

status=0
pids=()
logs=()
fresh=0
compiler=$("$cxx" --version | head -1)

# The precompiled JSON header of each family, rebuilt when its flags or a file
# it read changed (the same key as a unit's).
# No time stamps in it (-fno-pch-timestamp): the key, by the files' bytes,
# says when it is stale.
echo '#include <nlohmann/json.hpp>' >"$out/json.hxx"
for flags_file in "$out"/family-*.flags; do
  [ -e "$flags_file" ] || continue
  base=${flags_file%.flags}
  eval "flags=($(cat "$flags_file"))"
  what="$compiler json $(cat "$flags_file")"
  key=$(printf '%s\t%s\n' "$base.d" "$what" | key_of)
  if [ -n "$key" ] && [ -f "$base.pch" ] && [ "$(cat "$base.passed" 2>/dev/null)" = "$key" ]; then
    continue
  fi
  rm -f "$base.passed"
  logs+=("$base.log")
  ( "$cxx" "${flags[@]}" -Wno-unknown-warning-option -w -Xclang -fno-pch-timestamp -x c++-header "$out/json.hxx" -o "$base.pch" \
      -MD -MF "$base.d" >"$base.log" 2>&1 &&
      printf '%s\t%s\n' "$base.d" "$what" | key_of >"$base.passed" ) &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then wait "${pids[0]}" || status=1; pids=("${pids[@]:1}"); fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
pids=()

for i in "${!units[@]}"; do
  family=${units[$i]%%$'\t'*}
  units[$i]=${units[$i]#*$'\t'}
  if [ "$family" -ge 0 ]; then units[$i]+=" -include-pch $out/family-$family.pch"; fi
done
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
