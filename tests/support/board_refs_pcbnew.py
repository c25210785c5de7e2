#!/usr/bin/env python3
"""The footprint references of a board as KiCad's pcbnew reads them, or the
board saved without one footprint.

Usage: board_refs_pcbnew.py BOARD
         prints {"refs": [...], "boardOnly": [...], "pads": {ref: [numbers]}}
         as JSON: references in board order, those marked board-only, and
         the pad numbers of the first footprint of each reference;
       board_refs_pcbnew.py BOARD --remove REF --save OUT
         deletes the footprint of that reference, saves the board to OUT and
         prints {"refs": [...]} of what it saved.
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
        refs = [f.GetReference() for f in board.GetFootprints()]
        pcbnew.SaveBoard(out, board)
        print(json.dumps({"refs": refs}))
        return 0
    refs = [fp.GetReference() for fp in board.GetFootprints()]
    board_only = [fp.GetReference() for fp in board.GetFootprints() if fp.IsBoardOnly()]
    pads = {}
    for fp in board.GetFootprints():
        if fp.GetReference() not in pads:
            pads[fp.GetReference()] = [p.GetNumber() for p in fp.Pads()]
    print(json.dumps({"refs": refs, "boardOnly": board_only, "pads": pads}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
