# Which net class KiCad itself gives each net: loads every board named with
# KiCad 9's pcbnew module (the project beside it comes along) and writes
# {board: {"classes": {net: GetNetClassName()}, "loadMs": LoadBoard's time}}
# as JSON. Several classes that all apply come back as one name joined with
# commas, best first.
# usage: python3 netclass_pcbnew.py OUT.json BOARD...
import json
import sys
import time

sys.path.insert(0, "/usr/lib/python3/dist-packages")
import pcbnew  # noqa: E402

out = {}
for path in sys.argv[2:]:
    start = time.perf_counter()
    board = pcbnew.LoadBoard(path)
    load_ms = (time.perf_counter() - start) * 1000.0
    classes = {str(name): net.GetNetClassName() for name, net in board.GetNetsByName().items()}
    out[path] = {"classes": classes, "loadMs": load_ms}
with open(sys.argv[1], "w") as f:
    json.dump(out, f)
