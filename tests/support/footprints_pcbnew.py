#!/usr/bin/python3
"""How KiCad's pcbnew reads footprint files: for each argument "FOLDER" (every
footprint of a .pretty folder) or "FOLDER::NAME" (one footprint), the pads
(number, attribute, position and size in mm, layer names), the footprint
attributes and the layers of its graphic items. One JSON object on stdout,
keyed by "FOLDER::NAME"."""
import json
import os
import sys

import pcbnew

ATTRS = [("FP_THROUGH_HOLE", "through_hole"), ("FP_SMD", "smd"), ("FP_BOARD_ONLY", "board_only"),
         ("FP_EXCLUDE_FROM_POS_FILES", "exclude_from_pos_files"), ("FP_EXCLUDE_FROM_BOM", "exclude_from_bom"),
         ("FP_ALLOW_MISSING_COURTYARD", "allow_missing_courtyard"), ("FP_DNP", "dnp"),
         ("FP_ALLOW_SOLDERMASK_BRIDGES", "allow_soldermask_bridges")]
PAD_ATTRS = {pcbnew.PAD_ATTRIB_PTH: "thru_hole", pcbnew.PAD_ATTRIB_SMD: "smd",
             pcbnew.PAD_ATTRIB_CONN: "connect", pcbnew.PAD_ATTRIB_NPTH: "np_thru_hole"}


def layer_name(layer):
    return pcbnew.BOARD.GetStandardLayerName(layer)


def pad_size(pad):
    try:
        return pad.GetSize(pcbnew.F_Cu)
    except TypeError:
        return pad.GetSize()


def describe(fp):
    pads = []
    for pad in fp.Pads():
        pos = pad.GetPosition()
        size = pad_size(pad)
        pads.append({"number": pad.GetNumber(), "type": PAD_ATTRS.get(pad.GetAttribute(), "?"),
                     "x": pcbnew.ToMM(pos.x), "y": pcbnew.ToMM(pos.y),
                     "w": pcbnew.ToMM(size.x), "h": pcbnew.ToMM(size.y),
                     "layers": sorted(layer_name(l) for l in pad.GetLayerSet().Seq())})
    attrs = fp.GetAttributes()
    names = [name for const, name in ATTRS if hasattr(pcbnew, const) and attrs & getattr(pcbnew, const)]
    try:
        graphic_layers = sorted({layer_name(item.GetLayer()) for item in fp.GraphicalItems()})
    except AttributeError:  # KiCad 10's binding cannot walk this list
        graphic_layers = None
    return {"padCount": len(pads), "pads": pads, "attributes": names, "graphicLayers": graphic_layers,
            "models": [m.m_Filename for m in fp.Models()]}


# One reader for the whole run: it keeps each library it has read.
io = pcbnew.PCB_IO_KICAD_SEXPR()
out = {}
for arg in sys.argv[1:]:
    folder, _, name = arg.partition("::")
    names = [name] if name else sorted(f[:-10] for f in os.listdir(folder) if f.endswith(".kicad_mod"))
    for n in names:
        fp = io.FootprintLoad(folder, n)
        out[folder + "::" + n] = describe(fp) if fp is not None else None
print(json.dumps(out))
