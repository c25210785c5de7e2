#!/usr/bin/python3
"""KiCad's own routed length of nets: the sum of GetLength() over the
board's tracks and arcs of each net. Arguments: the board, then the net
names; one JSON object on stdout, {net: mm}. With --all BOARD...: every
routed net of each board, {board: {net: mm}}, from one process."""
import json
import sys

import pcbnew


def board_tracks(board):
    tracks = board.Tracks()
    try:
        return list(tracks)
    except AttributeError:  # KiCad 10's SWIG iterator under a newer Python
        return [tracks[i] for i in range(len(tracks))]


def lengths(path, want=None):
    board = pcbnew.LoadBoard(path)
    out = {n: 0.0 for n in want} if want is not None else {}
    for t in board_tracks(board):
        name = t.GetNetname()
        if t.GetClass() in ("PCB_TRACK", "PCB_ARC") and name and (want is None or name in want):
            out[name] = out.get(name, 0.0) + t.GetLength() / 1e6
    return out


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--all":
        print(json.dumps({p: lengths(p) for p in sys.argv[2:]}))
    else:
        print(json.dumps(lengths(sys.argv[1], set(sys.argv[2:]))))


main()
