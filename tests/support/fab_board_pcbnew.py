#!/usr/bin/python3
"""What KiCad's pcbnew reads from each board, in the fabrication board's
terms: the copper layer names and the board thickness, every straight track
(ends, width, layer, net), every arc track (ends, width), every via (centre,
size, drill, net) and every pad (footprint reference, number, hole position
and drill, net, whether it has copper). Millimetres, KiCad's frame (y down).
One JSON object on stdout, keyed by board path."""
import json
import sys

import pcbnew

MM = 1e-6


def xy(v):
    return [v.x * MM, v.y * MM]


out = {}
for path in sys.argv[1:]:
    board = pcbnew.LoadBoard(path)
    layers = [pcbnew.BOARD.GetStandardLayerName(l) for l in board.GetEnabledLayers().CuStack()]
    tracks, arcs, vias, pads = [], [], [], []
    for t in board.GetTracks():
        cls = t.GetClass()
        if cls == "PCB_VIA":
            vias.append({"at": xy(t.GetPosition()), "size": t.GetWidth(pcbnew.F_Cu) * MM,
                         "drill": t.GetDrillValue() * MM, "net": t.GetNetname()})
        elif cls == "PCB_ARC":
            arcs.append({"start": xy(t.GetStart()), "end": xy(t.GetEnd()), "width": t.GetWidth() * MM,
                         "net": t.GetNetname()})
        else:
            tracks.append({"start": xy(t.GetStart()), "end": xy(t.GetEnd()), "width": t.GetWidth() * MM,
                           "layer": pcbnew.BOARD.GetStandardLayerName(t.GetLayer()), "net": t.GetNetname()})
    for fp in board.GetFootprints():
        for p in fp.Pads():
            drill = p.GetDrillSize()
            pads.append({"label": fp.GetReference() + "." + p.GetNumber(), "at": xy(p.GetPosition()),
                         "drill": min(drill.x, drill.y) * MM if drill.x > 0 else 0,
                         "net": p.GetNetname(), "copper": bool(p.GetLayerSet().CuStack())})
    out[path] = {"copperLayers": layers, "thickness": board.GetDesignSettings().GetBoardThickness() * MM,
                 "tracks": tracks, "arcs": arcs, "vias": vias, "pads": pads}
json.dump(out, sys.stdout)
