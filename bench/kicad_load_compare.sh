#!/usr/bin/env bash
# Times KiCad's own load of a board (kicad-cli pcb export pos, a fresh
# process) against our lossless parse + write-back and token-tree parse of
# the same file, in the same run, and prints the ratios.
# Usage: bench/kicad_load_compare.sh [build dir, default build] [board ...]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
shift || true
bench="$build/bench/sexpr_bench"
[ -x "$bench" ] || { echo "build $bench first: cmake --build $build --target sexpr_bench" >&2; exit 1; }
export PATH="/var/cache/kicad-trelvo/bin:$PATH"
cli="$(command -v kicad-cli)" || { echo "kicad-cli not found" >&2; exit 1; }
boards=("$@")
if [ "${#boards[@]}" -eq 0 ]; then
  boards=(/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pcb
          /usr/share/kicad/demos/kit-dev-coldfire-xilinx_5213/kit-dev-coldfire-xilinx_5213.kicad_pcb)
fi
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
echo "kicad-cli: $cli ($("$cli" version))"
for b in "${boards[@]}"; do
  start=$(date +%s.%N)
  "$cli" pcb export pos --format csv --units mm -o "$tmp/out.pos" "$b" >/dev/null 2>&1 || {
    echo "kicad-cli failed on $b" >&2; exit 1; }
  kicad_ms=$(echo "$start $(date +%s.%N)" | awk '{printf "%.1f", ($2 - $1) * 1000}')
  ours="$("$bench" --once="$b")"
  echo "$(basename "$b"): kicad_cli_load_ms=$kicad_ms $ours"
  echo "$ours" | awk -v k="$kicad_ms" '{
    for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "  lossless parse+write: %.1fx faster than kicad-cli cold, %.1fx warm; token parse %.1fx; token tree %.2fx file size (rss growth %.2fx)\n",
      k / v["lossless_cold_ms"], k / v["lossless_warm_ms"], k / v["token_ms"], v["token_tree_x_file"], v["token_rss_growth_x_file"]
  }'
done
