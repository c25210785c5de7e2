#!/usr/bin/python3
"""Align and distribute footprints with KiCad 9's pcbnew alone: each case's
targets are computed from pcbnew's own courtyard boxes (or anchors), in whole
nanometres, and the footprints are moved there with SetPosition. Prints, per
case, every moved footprint's GetPosition() and its courtyard box after the
move (nm), then puts the board back. argv: the board, then a JSON list of
cases {refs, mode, by?, to?, gap?} (to and gap in mm)."""
import json
import sys

import pcbnew

from placement_pcbnew import CRTYD, shape_points


def courtyard_box(fp):
    pts = []
    for item in fp.GraphicalItems():
        if item.GetLayer() in CRTYD and isinstance(item, pcbnew.PCB_SHAPE):
            pts += shape_points(item)
    return [min(p.x for p in pts), min(p.y for p in pts), max(p.x for p in pts), max(p.y for p in pts)]


def targets(board, case):
    by_ref = {fp.GetReference().lower(): fp for fp in board.GetFootprints()}
    chosen = [by_ref[r.lower()] for r in case["refs"]]
    anchor = case.get("by") == "anchor"
    boxes = []
    for fp in chosen:
        p = fp.GetPosition()
        boxes.append([p.x, p.y, p.x, p.y] if anchor else courtyard_box(fp))
    mode = case["mode"]
    to = round(case["to"] * 1e6) if "to" in case else None
    on_x = mode in ("left", "right", "centerX", "distributeX")
    lo, hi = (0, 2) if on_x else (1, 3)
    shift = [0] * len(chosen)
    order = list(range(len(chosen)))
    if mode in ("left", "top"):
        t = to if to is not None else min(b[lo] for b in boxes)
        shift = [t - b[lo] for b in boxes]
    elif mode in ("right", "bottom"):
        t = to if to is not None else max(b[hi] for b in boxes)
        shift = [t - b[hi] for b in boxes]
    elif mode in ("centerX", "centerY"):
        t = to if to is not None else sum((b[lo] + b[hi]) / 2 for b in boxes) / len(boxes)
        shift = [t - (b[lo] + b[hi]) / 2 for b in boxes]
    else:
        order.sort(key=lambda i: (boxes[i][lo] + boxes[i][hi]) / 2)
        start, end = boxes[order[0]][lo], boxes[order[-1]][hi]
        total = sum(b[hi] - b[lo] for b in boxes)
        gap = round(case["gap"] * 1e6) if "gap" in case else (end - start - total) / (len(boxes) - 1)
        cursor = start
        for i in order:
            shift[i] = cursor - boxes[i][lo]
            cursor += boxes[i][hi] - boxes[i][lo] + gap
    out = []
    for i in order:
        p = chosen[i].GetPosition()
        dx, dy = (shift[i], 0) if on_x else (0, shift[i])
        out.append((chosen[i], round(p.x + dx), round(p.y + dy)))
    return out


board = pcbnew.LoadBoard(sys.argv[1])
answers = []
for case in json.loads(sys.argv[2]):
    moved = []
    for fp, x, y in targets(board, case):
        before = fp.GetPosition()
        fp.SetPosition(pcbnew.VECTOR2I(x, y))
        now = fp.GetPosition()
        moved.append({"ref": fp.GetReference(), "x": now.x, "y": now.y, "courtyard": courtyard_box(fp),
                      "before": [before.x, before.y]})
    for m in moved:
        fp = board.FindFootprintByReference(m["ref"])
        fp.SetPosition(pcbnew.VECTOR2I(m["before"][0], m["before"][1]))
    answers.append(moved)
print(json.dumps(answers))
