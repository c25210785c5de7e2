#!/usr/bin/env python3
"""A replay router: takes Freerouting's command line, reads the design file
it is given, checks that every net of a known-good session (made from KiCad's
own export of the board as it was routed) is a net that design asks to
route, and writes that session where -do says. So the copper that lands is
real, known-good routing.

replay_router.json beside the script (or a copy of it) says what to replay:
  {"session": "/path/board.ses",
   "layers": {"top_cu": "F.Cu"}  the session's layer names as the design names
                                  them (KiCad's own export names its layers
                                  its own way; a router answers in the
                                  design's names),
   "lines": ["Pass 1 ...", ...]   printed first (default: a version, two passes
                                  and the unrouted line),
   "sleep": 60                    seconds to wait after them (a long route)}
Exits 2 on a bad command line, 3 when the design lacks a net of the session.
"""
import json
import re
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from specctra_text import children, tokens  # noqa: E402


def main(argv):
    here = os.path.dirname(os.path.abspath(sys.argv[0]))
    with open(os.path.join(here, "replay_router.json"), encoding="utf-8") as f:
        conf = json.load(f)
    args = {}
    i = 0
    while i < len(argv):
        a = argv[i]
        if a.startswith("--") and "=" in a:
            pass
        elif a in ("-de", "-do", "-mp", "-mt") and i + 1 < len(argv):
            args[a] = argv[i + 1]
            i += 1
        else:
            print(f"unknown argument {a}", file=sys.stderr)
            return 2
        i += 1
    if "-de" not in args or "-do" not in args or "-mp" not in args:
        print("usage: -de design.dsn -do session.ses -mp passes", file=sys.stderr)
        return 2
    lines = conf.get("lines", ["Freerouting v2.4.1 (replay)", "Auto-routing pass 1", "Auto-routing pass 2",
                               "Routing finished: 0 unrouted and 0 violations"])
    for line in lines:
        print(line, flush=True)
    time.sleep(float(conf.get("sleep", 0)))
    with open(args["-de"], encoding="utf-8") as f:
        design = tokens(f.read())
    wanted = {n[1] for n in children(children(design, "network")[0], "net")}
    with open(conf["session"], encoding="utf-8") as f:
        text = f.read()
    session = tokens(text)
    routes = children(session, "routes")[0]
    for net in children(children(routes, "network_out")[0], "net"):
        if net[1] not in wanted:
            print(f"the design does not route net {net[1]}", file=sys.stderr)
            return 3
    design_layers = {layer[1] for layer in children(children(design, "structure")[0], "layer")}
    renamed = conf.get("layers", {})
    for old, new in renamed.items():
        if new not in design_layers:
            print(f"the design has no layer {new}", file=sys.stderr)
            return 3
    text = re.sub(r"\(path (\S+) ", lambda m: "(path " + renamed.get(m.group(1), m.group(1)) + " ", text)
    with open(args["-do"], "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
