#!/usr/bin/env python3
"""Each footprint's fields as KiCad's pcbnew reads them.

Usage: footprint_fields_pcbnew.py BOARD
         prints [{"ref": ..., "value": ..., "lib": ..., "side": ..., "fields": {name: text},
         "label": {"x", "y", "layer", "height", "thickness", "visible"}}, ...]
         as JSON, in board order; label is the Reference field on the board
         (mm, KiCad's frame).
"""
import json
import sys

import pcbnew


def main(argv):
    board = pcbnew.LoadBoard(argv[1])
    out = []
    for fp in board.GetFootprints():
        fields = {f.GetName(): f.GetText() for f in fp.GetFields()}
        ref = fp.Reference()
        pos = ref.GetTextPos()
        label = {"x": pcbnew.ToMM(pos.x), "y": pcbnew.ToMM(pos.y), "layer": pcbnew.BOARD.GetStandardLayerName(ref.GetLayer()),
                 "height": pcbnew.ToMM(ref.GetTextHeight()), "thickness": pcbnew.ToMM(ref.GetTextThickness()),
                 "visible": ref.IsVisible()}
        out.append({"ref": fp.GetReference(), "value": fp.GetValue(), "lib": fp.GetFPIDAsString(),
                    "side": pcbnew.BOARD.GetStandardLayerName(fp.GetLayer()), "fields": fields, "label": label})
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
