#!/usr/bin/python3
"""What KiCad's pcbnew reads of boards for the routing tests, one JSON object
on stdout keyed by board path. Per board: "pads", every pad of every
footprint in board order as [reference, number, x nm, y nm, the board's
copper layers the pad has (standard names), net name]; with --zones,
"zones" too: per zone its uuid, net and filled area per copper layer (mm^2)
as KiCad holds the fill."""
import json
import sys

import pcbnew


def board_facts(path, zones):
    board = pcbnew.LoadBoard(path)
    pads = []
    for fp in board.GetFootprints():
        for pad in fp.Pads():
            p = pad.GetPosition()
            layers = [board.GetStandardLayerName(l) for l in pad.GetLayerSet().CuStack() if board.IsLayerEnabled(l)]
            pads.append([fp.GetReference(), pad.GetNumber(), p.x, p.y, layers, pad.GetNetname()])
    out = {"pads": pads}
    if zones:
        out["zones"] = []
        for z in board.Zones():
            areas = {}
            for layer in z.GetLayerSet().CuStack():
                if z.HasFilledPolysForLayer(layer):
                    areas[board.GetStandardLayerName(layer)] = abs(z.GetFilledPolysList(layer).Area()) / 1e12
            out["zones"].append({"id": z.m_Uuid.AsString(), "net": z.GetNetname(), "filled": areas})
    return out


def main():
    args = sys.argv[1:]
    zones = "--zones" in args
    json.dump({p: board_facts(p, zones) for p in args if p != "--zones"}, sys.stdout)


main()
