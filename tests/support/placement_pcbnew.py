#!/usr/bin/python3
"""What KiCad 9's pcbnew says of each board's placement: per footprint its
pose, side, pad centres (nm) and the box of its courtyard graphics' points;
per net the length of a minimum spanning tree over its pad centres by
networkx; per net the summed length of its tracks and arcs. One JSON
object on stdout, keyed by board path. With --mst FILE: networkx's MST
length of each named point list in FILE."""
import json
import math
import sys

import networkx
import pcbnew

CRTYD = (pcbnew.F_CrtYd, pcbnew.B_CrtYd)


def shape_points(s):
    t = s.GetShape()
    if t == pcbnew.SHAPE_T_SEGMENT:
        return [s.GetStart(), s.GetEnd()]
    if t == pcbnew.SHAPE_T_RECT:
        return list(s.GetRectCorners())
    if t == pcbnew.SHAPE_T_ARC:
        return [s.GetStart(), s.GetArcMid(), s.GetEnd()]
    if t == pcbnew.SHAPE_T_CIRCLE:
        c, r = s.GetCenter(), s.GetRadius()
        return [pcbnew.VECTOR2I(c.x - r, c.y), pcbnew.VECTOR2I(c.x + r, c.y),
                pcbnew.VECTOR2I(c.x, c.y - r), pcbnew.VECTOR2I(c.x, c.y + r)]
    if t == pcbnew.SHAPE_T_POLY:
        out = []
        poly = s.GetPolyShape()
        for o in range(poly.OutlineCount()):
            ring = poly.Outline(o)
            out += [ring.CPoint(i) for i in range(ring.PointCount())]
        return out
    return []


def board_facts(path):
    board = pcbnew.LoadBoard(path)
    fps = []
    nets = {}
    for fp in board.GetFootprints():
        pts = []
        for item in fp.GraphicalItems():
            if item.GetLayer() in CRTYD and isinstance(item, pcbnew.PCB_SHAPE):
                pts += shape_points(item)
        court = None
        if pts:
            court = [min(p.x for p in pts) / 1e6, min(p.y for p in pts) / 1e6,
                     max(p.x for p in pts) / 1e6, max(p.y for p in pts) / 1e6]
        pads = []
        for pad in fp.Pads():
            p = pad.GetPosition()
            pads.append([pad.GetNumber(), p.x, p.y])
            if pad.GetNetname():
                nets.setdefault(pad.GetNetname(), []).append((p.x / 1e6, p.y / 1e6))
        pos = fp.GetPosition()
        fps.append({"ref": fp.GetReference(), "x": pos.x, "y": pos.y,
                    "rotation": fp.GetOrientationDegrees(),
                    "side": "B.Cu" if fp.IsFlipped() else "F.Cu", "pads": pads, "courtyard": court})
    mst = mst_lengths(nets)
    copper = {}
    for t in board.GetTracks():
        if t.GetClass() in ("PCB_TRACK", "PCB_ARC") and t.GetNetname():
            copper[t.GetNetname()] = copper.get(t.GetNetname(), 0) + t.GetLength() / 1e6
    return {"footprints": fps, "mst": mst, "copper": copper}


def mst_lengths(groups):
    """networkx's minimum spanning tree length of each named point list."""
    out = {}
    for name, pts in groups.items():
        g = networkx.Graph()
        g.add_nodes_from(range(len(pts)))
        for i in range(len(pts)):
            for j in range(i + 1, len(pts)):
                g.add_edge(i, j, weight=math.dist(pts[i], pts[j]))
        out[name] = sum(d["weight"] for _, _, d in networkx.minimum_spanning_edges(g, data=True))
    return out


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--mst":
        with open(sys.argv[2]) as f:
            print(json.dumps(mst_lengths(json.load(f))))
    else:
        print(json.dumps({p: board_facts(p) for p in sys.argv[1:]}))
