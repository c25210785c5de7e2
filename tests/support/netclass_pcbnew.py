# Which net class KiCad itself gives each net: loads every board named with
# KiCad 9's pcbnew module (the project beside it comes along) and writes
# {board: {"classes": {net: GetNetClassName()}, "values": {net: {stored key:
# mm}}, "loadMs": LoadBoard's time}} as JSON. Several classes that all apply
# come back as one name joined with commas, best first; "values" are those of
# the effective class KiCad's DRC enforces on the net.
# usage: python3 netclass_pcbnew.py OUT.json BOARD...
import json
import sys
import time

sys.path.insert(0, "/usr/lib/python3/dist-packages")
import pcbnew  # noqa: E402

GETTERS = {
    "clearance": lambda nc: nc.GetClearance(),
    "track_width": lambda nc: nc.GetTrackWidth(),
    "via_diameter": lambda nc: nc.GetViaDiameter(),
    "via_drill": lambda nc: nc.GetViaDrill(),
    "microvia_diameter": lambda nc: nc.GetuViaDiameter(),
    "microvia_drill": lambda nc: nc.GetuViaDrill(),
    "diff_pair_width": lambda nc: nc.GetDiffPairWidth(),
    "diff_pair_gap": lambda nc: nc.GetDiffPairGap(),
    "diff_pair_via_gap": lambda nc: nc.GetDiffPairViaGap(),
}

out = {}
for path in sys.argv[2:]:
    start = time.perf_counter()
    board = pcbnew.LoadBoard(path)
    load_ms = (time.perf_counter() - start) * 1000.0
    classes = {str(name): net.GetNetClassName() for name, net in board.GetNetsByName().items()}
    settings = board.GetDesignSettings().m_NetSettings
    values = {}
    for name in classes:
        nc = settings.GetEffectiveNetClass(name)
        values[name] = {key: getter(nc) / 1e6 for key, getter in GETTERS.items()}
    out[path] = {"classes": classes, "values": values, "loadMs": load_ms}
with open(sys.argv[1], "w") as f:
    json.dump(out, f)
