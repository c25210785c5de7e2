#!/usr/bin/python3
"""Which pads KiCad 9's pcbnew finds on its board polygon: per board, per
footprint reference, the number of its pads, how many of their positions lie
inside GetBoardPolygonOutlines, and the least distance (nm) of a pad position
to the polygon's edges. One JSON object on stdout, keyed by board path."""
import json
import sys

import pcbnew

out = {}
for path in sys.argv[1:]:
    board = pcbnew.LoadBoard(path)
    outline = pcbnew.SHAPE_POLY_SET()
    closed = bool(board.GetBoardPolygonOutlines(outline))
    segments = []
    for o in range(outline.OutlineCount()):
        rings = [outline.Outline(o)] + [outline.Hole(o, h) for h in range(outline.HoleCount(o))]
        for ring in rings:
            segments += [ring.CSegment(i) for i in range(ring.SegmentCount())]
    parts = {}
    for fp in board.GetFootprints():
        ref = fp.GetReference()
        if not ref:
            continue
        part = parts.setdefault(ref, [0, 0, 10 ** 18])
        for pad in fp.Pads():
            pos = pad.GetPosition()
            part[0] += 1
            part[1] += 1 if outline.Contains(pos) else 0
            part[2] = min([part[2]] + [s.Distance(pos) for s in segments])
    out[path] = {"closed": closed, "parts": parts}
json.dump(out, sys.stdout)
