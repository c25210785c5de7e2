#!/usr/bin/env bash
# A closed-board edit over HTTP against KiCad's own load of the same board,
# measured in the same run: a dry-run kicad_edit_footprint and a real
# kicad_flip_footprint on the running server, and `kicad-cli pcb export pos`
# (a fresh process that loads the board). Each is the median of the rounds,
# interleaved so a busy machine slows all of them alike. Prints the ratios
# (target: edits at least 20x faster than kicad-cli) and, for the board and a
# 4x copy of it (its items repeated inside one board), the milliseconds per MB.
# Usage: bench/edit_road_vs_kicad.sh [build dir, default build] [board] [rounds, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
board="${2:-/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pcb}"
rounds="${3:-3}"
exe="$build/kicad-trelvo/kicad-trelvo"
[ -x "$exe" ] || { echo "build $exe first" >&2; exit 1; }
[ -f "$board" ] || { echo "no board at $board (kicad-demos from bookworm-backports)" >&2; exit 1; }
export PATH="/var/cache/kicad-trelvo/bin:$PATH"
cli="$(command -v kicad-cli)" || { echo "kicad-cli not found" >&2; exit 1; }

tmp="$(mktemp -d)"
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/home"
HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share" \
  "$exe" --port 0 2>"$tmp/server.log" >/dev/null &
server=$!
port=""
for _ in $(seq 100); do
  port="$(sed -nE 's/^\[kicad-trelvo\] v[^ ]+ listening on .*:([0-9]+) .*/\1/p' "$tmp/server.log" | head -1)"
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the server printed no banner" >&2; cat "$tmp/server.log" >&2; exit 1; }

# The 4x copy: the header (version, general, paper, layers, setup, nets) once,
# every other top-level item four times, so the board is 4x as large and
# KiCad still loads it.
python3 - "$board" "$tmp/one.kicad_pcb" "$tmp/four.kicad_pcb" <<'EOF'
import shutil, sys
src, one, four = sys.argv[1:4]
shutil.copyfile(src, one)
text = open(src, encoding="utf-8").read()
spans, depth, i, start, n = [], 0, 0, None, len(text)
while i < n:
    c = text[i]
    if c == '"':
        i += 1
        while i < n and text[i] != '"':
            i += 2 if text[i] == "\\" else 1
    elif c == "(":
        depth += 1
        if depth == 2:
            start = i
    elif c == ")":
        if depth == 2:
            spans.append((start, i + 1))
        depth -= 1
    i += 1
header = {"version", "generator", "generator_version", "general", "paper", "title_block", "layers", "setup",
          "net", "property", "embedded_fonts"}
def head(s, e):
    return text[s + 1:e].split(None, 1)[0].rstrip(")")
first = next(s for s, e in spans if head(s, e) not in header)
body = "".join(text[s:e] + "\n\t" for s, e in spans if head(s, e) not in header)
close = text.rstrip().rfind(")")
with open(four, "w", encoding="utf-8") as f:
    f.write(text[:first] + body * 3 + text[first:close] + text[close:])
EOF

first_ref() {
  python3 -c '
import re, sys
m = re.search(r"\(property \"Reference\" \"([^\"]+)\"", open(sys.argv[1], encoding="utf-8").read())
print(m.group(1))' "$1"
}

# Milliseconds of one command.
ms_of() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

post() {
  local reply
  reply="$(curl -sS --max-time 600 -H 'Content-Type: application/json' --data-binary "$1" "http://127.0.0.1:$port/command")"
  case "$reply" in *'"success":true'*) ;; *) echo "failed: $reply" >&2; return 1 ;; esac
}

median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

measure() {
  local file="$1" ref kicad=() dry=() flip=()
  ref="$(first_ref "$file")"
  post "{\"command\":\"kicad_edit_footprint\",\"args\":{\"filePath\":\"$file\",\"ref\":\"$ref\",\"value\":\"W\",\"dryRun\":true}}"
  for _ in $(seq "$rounds"); do
    kicad+=("$(ms_of "$cli" pcb export pos --format csv --units mm -o "$tmp/out.pos" "$file")")
    dry+=("$(ms_of post "{\"command\":\"kicad_edit_footprint\",\"args\":{\"filePath\":\"$file\",\"ref\":\"$ref\",\"value\":\"4k7\",\"dryRun\":true}}")")
    flip+=("$(ms_of post "{\"command\":\"kicad_flip_footprint\",\"args\":{\"filePath\":\"$file\",\"ref\":\"$ref\"}}")")
  done
  local k d f mb
  k="$(printf '%s\n' "${kicad[@]}" | median)"
  d="$(printf '%s\n' "${dry[@]}" | median)"
  f="$(printf '%s\n' "${flip[@]}" | median)"
  mb="$(stat -c %s "$file" | awk '{printf "%.1f", $1 / 1048576}')"
  echo "$(basename "$file") ($mb MB): kicad-cli pcb export pos ${k} ms; dry-run edit ${d} ms; real flip ${f} ms"
  awk -v k="$k" -v d="$d" -v f="$f" -v mb="$mb" 'BEGIN {
    printf "  ratios: dry-run edit %.1fx faster than kicad-cli, real flip %.1fx (target 20x); per MB: dry-run %.1f ms, flip %.1f ms\n",
      k / d, k / f, d / mb, f / mb }'
}

echo "kicad-cli: $cli ($("$cli" version)); server: $exe; rounds: $rounds (median)"
measure "$tmp/one.kicad_pcb"
measure "$tmp/four.kicad_pcb"
