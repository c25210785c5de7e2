#!/usr/bin/python3
"""What KiCad 9's pcbnew reads of a board's top-level filled polygons: for
each layer (by its standard name, F.Silkscreen for F.SilkS), every gr_poly's area (mm^2, from its own polygon set), point
count and net name. One JSON object on stdout: layer -> list of polygons."""
import json
import sys

import pcbnew

board = pcbnew.LoadBoard(sys.argv[1])
out = {}
for d in board.GetDrawings():
    if d.GetClass() != "PCB_SHAPE" or d.GetShape() != pcbnew.SHAPE_T_POLY:
        continue
    poly = d.GetPolyShape()
    out.setdefault(board.GetStandardLayerName(d.GetLayer()), []).append({
        "areaMm2": abs(poly.Area()) / 1e12,
        "points": poly.TotalVertices(),
        "filled": bool(d.IsFilled()),
        "net": d.GetNetname(),
    })
json.dump(out, sys.stdout)
