#!/usr/bin/python3
"""KiCad's own routed length of nets: the sum of GetLength() over the
board's tracks and arcs of each net named. One JSON object on stdout,
{net: mm}. Arguments: the board, then the net names."""
import json
import sys

import pcbnew


def main():
    board = pcbnew.LoadBoard(sys.argv[1])
    want = set(sys.argv[2:])
    out = {n: 0.0 for n in want}
    for t in board.GetTracks():
        if t.GetClass() in ("PCB_TRACK", "PCB_ARC") and t.GetNetname() in want:
            out[t.GetNetname()] += t.GetLength() / 1e6
    print(json.dumps(out))


main()
