# KiCad 9's own Specctra design file of each board named, and what KiCad
# gives each net of it: loads the board with the pcbnew module (the project
# beside it comes along), writes OUTDIR/<index>.dsn with ExportSpecctraDSN and
# prints {board: {"dsn": path, "ok": bool, "nets": {net: {"class", "trackWidth",
# "clearance", "viaDiameter", "viaDrill"}}, "exportMs": ms, "minClearance",
# "minTrackWidth"}} as JSON (mm).
# usage: python3 dsn_pcbnew.py OUTDIR BOARD...
import json
import os
import sys
import time

sys.path.insert(0, "/usr/lib/python3/dist-packages")
import pcbnew  # noqa: E402

MM = 1e6
out = {}
for i, path in enumerate(sys.argv[2:]):
    board = pcbnew.LoadBoard(path)
    dsn = os.path.join(sys.argv[1], "%d.dsn" % i)
    start = time.perf_counter()
    ok = bool(pcbnew.ExportSpecctraDSN(board, dsn))
    export_ms = (time.perf_counter() - start) * 1000.0
    nets = {}
    settings = board.GetDesignSettings().m_NetSettings
    for name, net in board.GetNetsByName().items():
        if not str(name):
            continue
        cls = settings.GetNetClassByName(net.GetNetClassName())
        nets[str(name)] = {
            "class": net.GetNetClassName(),
            "trackWidth": cls.GetTrackWidth() / MM,
            "clearance": cls.GetClearance() / MM,
            "viaDiameter": cls.GetViaDiameter() / MM,
            "viaDrill": cls.GetViaDrill() / MM,
        }
    ds = board.GetDesignSettings()
    out[path] = {"dsn": dsn, "ok": ok, "nets": nets, "exportMs": export_ms,
                 "minClearance": ds.m_MinClearance / MM, "minTrackWidth": ds.m_TrackMinWidth / MM}
print(json.dumps(out))
