# A session file KiCad itself can import, and what KiCad lands from it: loads
# the board with KiCad 9's pcbnew, exports KiCad's own design file (its
# existing copper as wiring), turns that wiring into OUTDIR/board.ses in
# resolution units (um 10: tenths of a micrometre), removes the board's tracks
# and vias, imports the session with ImportSpecctraSES and prints as JSON
# {"session": path, "layers": {session layer: KiCad layer},
#  "segments": [[layer, width, x1, y1, x2, y2]...], "vias": [[x, y, size, drill]...]}
# in nanometres.
# usage: python3 session_pcbnew.py OUTDIR BOARD (specctra_text.py beside it or in OUTDIR)
import json
import os
import sys

sys.path.insert(0, "/usr/lib/python3/dist-packages")
import pcbnew  # noqa: E402

# Run as -c text (KiCad 10's Python in its root) there is no file: the
# caller puts specctra_text.py into OUTDIR.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)) if "__file__" in globals() else sys.argv[1])
from specctra_text import children, tokens  # noqa: E402


def quoted(name):
    return '"' + name + '"'


def tenths(um):
    return str(int(round(float(um) * 10)))


outdir, board_path = sys.argv[1], sys.argv[2]
board = pcbnew.LoadBoard(board_path)
dsn_path = os.path.join(outdir, "board.dsn")
if not pcbnew.ExportSpecctraDSN(board, dsn_path):
    sys.exit("KiCad could not export the design file")
with open(dsn_path, encoding="utf-8") as f:
    dsn = tokens(f.read())

structure = children(dsn, "structure")[0]
copper = [layer for layer in board.GetEnabledLayers().CuStack()]
dsn_layers = [layer[1] for layer in children(structure, "layer")]
layer_map = {name: board.GetStandardLayerName(copper[i]) for i, name in enumerate(dsn_layers)}

library = children(dsn, "library")[0]
stacks = {}
for stack in children(library, "padstack"):
    for shape in children(stack, "shape"):
        for circle in children(shape, "circle"):
            stacks[stack[1]] = max(stacks.get(stack[1], 0.0), float(circle[2]))

nets = {}
for item in children(children(dsn, "wiring")[0], "wire") + children(children(dsn, "wiring")[0], "via"):
    net = [c for c in item if isinstance(c, list) and c and c[0] == "net"]
    nets.setdefault(net[0][1] if net else "", []).append(item)

lines = ['(session "board.ses"', '  (base_design "board.dsn")', "  (routes", "    (resolution um 10)",
         "    (parser", '      (string_quote ")', "      (space_in_quoted_tokens on)",
         '      (host_cad "KiCad\'s Pcbnew")', '      (host_version "9")', "    )", "    (library_out"]
used = sorted({item[1] for items in nets.values() for item in items if item[0] == "via"})
for name in used:
    lines.append("      (padstack " + quoted(name))
    for layer in dsn_layers:
        lines.append("        (shape (circle " + layer + " " + tenths(stacks[name]) + " 0 0))")
    lines.append("        (attach off)")
    lines.append("      )")
lines += ["    )", "    (network_out"]
for net, items in nets.items():
    lines.append("      (net " + quoted(net))
    for item in items:
        if item[0] == "wire":
            path = children(item, "path")[0]
            coords = " ".join(tenths(v) for v in path[3:])
            lines.append("        (wire (path " + path[1] + " " + tenths(path[2]) + " " + coords + "))")
        else:
            lines.append("        (via " + quoted(item[1]) + " " + tenths(item[2]) + " " + tenths(item[3]) + ")")
    lines.append("      )")
lines += ["    )", "  )", ")", ""]
ses_path = os.path.join(outdir, "board.ses")
with open(ses_path, "w", encoding="utf-8") as f:
    f.write("\n".join(lines))

for track in list(board.GetTracks()):
    board.Delete(track)
if not pcbnew.ImportSpecctraSES(board, ses_path):
    sys.exit("KiCad could not import the session")

# Read back from the saved board: the session's tracks as KiCad stores them.
landed = os.path.join(outdir, "landed.kicad_pcb")
pcbnew.SaveBoard(landed, board)
board = pcbnew.LoadBoard(landed)
segments, vias = [], []
for t in board.GetTracks():
    if t.GetClass() == "PCB_VIA":
        p = t.GetPosition()
        vias.append([p.x, p.y, t.GetWidth(pcbnew.F_Cu), t.GetDrillValue()])
    elif t.GetClass() == "PCB_TRACK":
        s, e = t.GetStart(), t.GetEnd()
        segments.append([board.GetStandardLayerName(t.GetLayer()), t.GetWidth(), s.x, s.y, e.x, e.y])
print(json.dumps({"session": ses_path, "layers": layer_map, "segments": segments, "vias": vias}))
