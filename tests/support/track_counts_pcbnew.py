#!/usr/bin/python3
"""KiCad's own count of a board's tracks, arcs and vias (BOARD.GetTracks(),
which holds no copper graphics) and its copper shapes, one JSON object on stdout keyed by board
path."""
import json
import sys

import pcbnew

out = {}
for path in sys.argv[1:]:
    board = pcbnew.LoadBoard(path)
    kinds = {"tracks": 0, "arcs": 0, "vias": 0}
    for t in board.GetTracks():
        kind = t.Type()
        if kind == pcbnew.PCB_VIA_T:
            kinds["vias"] += 1
        elif kind == pcbnew.PCB_ARC_T:
            kinds["arcs"] += 1
        else:
            kinds["tracks"] += 1
    copper = [d for d in board.GetDrawings()
              if d.Type() == pcbnew.PCB_SHAPE_T and pcbnew.IsCopperLayer(d.GetLayer())]
    kinds["copperGraphics"] = len(copper)
    out[path] = kinds
print(json.dumps(out))
