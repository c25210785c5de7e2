#!/usr/bin/env python3
"""The footprint references of a board as KiCad's pcbnew reads them, and
optionally the board saved without one footprint.

Usage: board_refs_pcbnew.py BOARD [--remove REF --save OUT]
Prints {"refs": [...], "boardOnly": [...]} (each in board order) as JSON;
with --remove the footprint of that reference is deleted and the board is
saved to OUT before the references are listed.
"""
import json
import sys

import pcbnew


def main(argv):
    board = pcbnew.LoadBoard(argv[1])
    if "--remove" in argv:
        ref = argv[argv.index("--remove") + 1]
        out = argv[argv.index("--save") + 1]
        fp = board.FindFootprintByReference(ref)
        if fp is None:
            print("no footprint " + ref, file=sys.stderr)
            return 2
        board.Remove(fp)
        pcbnew.SaveBoard(out, board)
    refs = [fp.GetReference() for fp in board.GetFootprints()]
    board_only = [fp.GetReference() for fp in board.GetFootprints() if fp.IsBoardOnly()]
    print(json.dumps({"refs": refs, "boardOnly": board_only}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
