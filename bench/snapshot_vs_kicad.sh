#!/bin/sh
# Times our snapshot + revision next to kicad-cli loading the same boards
# (pcb export pos: a load and a small write), in one run on one machine.
# Usage: bench/snapshot_vs_kicad.sh [build folder]
set -eu
build=${1:-build}
cli=${KICAD_CLI:-/usr/bin/kicad-cli}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for board in /usr/share/kicad/demos/vme-wren/vme-wren.kicad_pcb \
             /usr/share/kicad/demos/video/video.kicad_pcb \
             /usr/share/kicad/demos/pic_programmer/pic_programmer.kicad_pcb; do
  start=$(date +%s.%N)
  "$cli" pcb export pos --format csv -o "$out/pos.csv" "$board" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "kicad-cli pcb export pos $(basename "$board"): $(echo "$end - $start" | bc) s"
done
"$build/bench/board_snapshot_bench" --benchmark_filter=SnapshotAndRevision
