#!/usr/bin/python3
"""How KiCad's pcbnew reads boards of any file version. Each argument is
"BOARD", "BOARD#REF" or "BOARD|REF": for BOARD, every footprint in board
order with its reference, uuid (m_Uuid), value, side, position (nm) and
orientation; with #REF the first footprint of that reference with its pads
(position nm, angle, layers), fields (name to text), lock, and the reference and value
texts' visibility and layer; with |REF the same after pcbnew's own
left/right flip of it (in memory; the file is not written). One JSON object
on stdout keyed by the argument."""
import json
import sys

import pcbnew


def side(fp):
    return "back" if fp.GetLayer() == pcbnew.B_Cu else "front"


def pads(fp):
    out = []
    for pad in sorted(fp.Pads(), key=lambda q: (q.GetNumber(), q.GetPosition().x, q.GetPosition().y)):
        p = pad.GetPosition()
        out.append([pad.GetNumber(), p.x, p.y, round(pad.GetOrientationDegrees() % 360, 3),
                    sorted(pcbnew.BOARD.GetStandardLayerName(l) for l in pad.GetLayerSet().Seq())])
    return out


def pose(fp):
    p = fp.GetPosition()
    return {"ref": fp.GetReference(), "uuid": fp.m_Uuid.AsString(), "value": fp.GetValue(), "side": side(fp),
            "x": p.x, "y": p.y, "rot": round(fp.GetOrientationDegrees() % 360, 3)}


out = {}
for arg in sys.argv[1:]:
    flip = "|" in arg
    path, _, ref = arg.partition("|" if flip else "#")
    if not ref:
        board = pcbnew.LoadBoard(path)
        out[arg] = {"footprints": [pose(fp) for fp in board.GetFootprints()]}
        continue
    board = pcbnew.LoadBoard(path)  # a load of its own: a flip stays in this copy
    fp = board.FindFootprintByReference(ref)
    if fp is None:
        out[arg] = None
        continue
    if flip:
        fp.Flip(fp.GetPosition(), pcbnew.FLIP_DIRECTION_LEFT_RIGHT)
    record = pose(fp)
    record["pads"] = pads(fp)
    record["fields"] = {f.GetName(): f.GetText() for f in fp.GetFields()}
    record["locked"] = fp.IsLocked()
    for key, field in (("reference", fp.Reference()), ("value", fp.Value())):
        record[key + "Shown"] = field.IsVisible()
        record[key + "Layer"] = pcbnew.BOARD.GetStandardLayerName(field.GetLayer())
    out[arg] = record
print(json.dumps(out))
