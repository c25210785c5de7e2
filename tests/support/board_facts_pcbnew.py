#!/usr/bin/python3
"""What KiCad 9's pcbnew says of the numbers a fab prices a board from: the
size of the Edge.Cuts drawing (strokes not counted), copper layers,
thickness, the narrowest track, the smallest hole, the number of drilled
holes and the assembly parts per side (not excluded from the BOM, not
board-only, not DNP, reference not starting with #). One JSON object on
stdout, keyed by board path."""
import json
import sys

import pcbnew

MM = 1e-6


def edge_box(board):
    shapes = [d for d in board.GetDrawings() if d.GetLayer() == pcbnew.Edge_Cuts]
    for fp in board.GetFootprints():
        shapes += [g for g in fp.GraphicalItems() if g.GetLayer() == pcbnew.Edge_Cuts]
    box = None
    for s in shapes:
        b = s.GetBoundingBox()
        half = s.GetWidth() // 2
        b.Inflate(-half)
        if box is None:
            box = b
        else:
            box.Merge(b)
    return box


def facts(path):
    board = pcbnew.LoadBoard(path)
    box = edge_box(board)
    tracks = [t.GetWidth() * MM for t in board.GetTracks()
              if t.GetClass() in ("PCB_TRACK", "PCB_ARC") and t.GetWidth() > 0]
    drills = [v.GetDrillValue() * MM for v in board.GetTracks() if v.GetClass() == "PCB_VIA"]
    for fp in board.GetFootprints():
        for pad in fp.Pads():
            if pad.GetAttribute() in (pcbnew.PAD_ATTRIB_PTH, pcbnew.PAD_ATTRIB_NPTH):
                d = pad.GetDrillSize()
                if min(d.x, d.y) > 0:
                    drills.append(min(d.x, d.y) * MM)
    sides = {"top": 0, "bottom": 0}
    for fp in board.GetFootprints():
        if fp.IsExcludedFromBOM() or fp.IsBoardOnly() or fp.IsDNP() or fp.GetReference().startswith("#"):
            continue
        sides["bottom" if fp.IsFlipped() else "top"] += 1
    return {
        "widthMm": round(box.GetWidth() * MM, 3) if box else 0,
        "heightMm": round(box.GetHeight() * MM, 3) if box else 0,
        "layers": board.GetCopperLayerCount(),
        "thicknessMm": board.GetDesignSettings().GetBoardThickness() * MM,
        "minTrackMm": round(min(tracks), 3) if tracks else None,
        "minDrillMm": round(min(drills), 3) if drills else None,
        "holes": len(drills),
        "sides": sides,
    }


print(json.dumps({p: facts(p) for p in sys.argv[1:]}))
