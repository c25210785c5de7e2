#!/usr/bin/python3
"""Close part pairs of a board snapshot measured with shapely: an outside
measure for the checks engine's clearance check.

Usage: clearance_shapely.py SNAPSHOT.json MODE THRESHOLD OUT.json
MODE is "courtyard" (part boxes: the bounding boxes of each part's turned pad
rectangles, same side only) or "pads" (pad copper: copperPoints polygons,
round pads as circles or stadiums, others as turned rectangles; pads of one
part, of one net, and surface pads on different layers are not compared).
Writes {"pairs": [[a, b, distance], ...]} for every pair closer than
THRESHOLD plus 0.01 mm, so that pairs near the threshold can be told apart.
"""
import json
import math
import sys

from shapely.geometry import LineString, Point, Polygon, box
from shapely.strtree import STRtree


def pad_shape(p):
    """(geometry, radius): the geometry's distance less radius is the copper's."""
    pts = p.get("copperPoints") or []
    if len(pts) >= 3:
        return Polygon([(q[0], q[1]) for q in pts]), 0.0
    x, y = p.get("x", 0), p.get("y", 0)
    sx, sy = p.get("sizeX", 0), p.get("sizeY", 0)
    a = math.radians(p.get("rotation", 0))
    c, s = math.cos(a), math.sin(a)
    if p.get("shape") in ("round", "circle"):
        r = min(sx, sy) / 2
        half = abs(sx - sy) / 2
        # The longer axis, turned with the pad.
        dx, dy = (c * half, s * half) if sx >= sy else (-s * half, c * half)
        if half == 0:
            return Point(x, y), r
        return LineString([(x - dx, y - dy), (x + dx, y + dy)]), r
    corners = [(-sx / 2, -sy / 2), (sx / 2, -sy / 2), (sx / 2, sy / 2), (-sx / 2, sy / 2)]
    return Polygon([(x + u * c - v * s, y + u * s + v * c) for u, v in corners]), 0.0


def turned_box(p):
    a = math.radians(p.get("rotation", 0))
    c, s = abs(math.cos(a)), abs(math.sin(a))
    sx, sy = p.get("sizeX", 0), p.get("sizeY", 0)
    hw, hh = (sx * c + sy * s) / 2, (sx * s + sy * c) / 2
    x, y = p.get("x", 0), p.get("y", 0)
    return (x - hw, y - hh, x + hw, y + hh)


def near(tree, index, query):
    """Indices of the geometries the tree holds near `query` (shapely 1.8 and 2)."""
    return [int(h) if not hasattr(h, "geom_type") else index[id(h)] for h in tree.query(query)]


def grown_box(g, by):
    x0, y0, x1, y1 = g.bounds
    return box(x0 - by, y0 - by, x1 + by, y1 + by)


def main():
    board = json.load(open(sys.argv[1]))
    mode, threshold, out = sys.argv[2], float(sys.argv[3]), sys.argv[4]
    reach = threshold + 0.01
    refs = {c["ref"]: c.get("side") == "bottom" for c in board.get("components", []) if c.get("ref")}
    pads = [p for p in board.get("pads", []) if isinstance(p.get("ref"), str) and p["ref"] in refs]
    pairs = []
    if mode == "courtyard":
        boxes = {}
        for p in pads:
            b = turned_box(p)
            o = boxes.get(p["ref"])
            boxes[p["ref"]] = b if o is None else (min(o[0], b[0]), min(o[1], b[1]), max(o[2], b[2]), max(o[3], b[3]))
        names = sorted(boxes)
        geoms = [box(*boxes[n]) for n in names]
        tree = STRtree(geoms)
        index = {id(g): i for i, g in enumerate(geoms)}
        for i, g in enumerate(geoms):
            for j in near(tree, index, grown_box(g, reach)):
                if j <= i or refs[names[i]] != refs[names[j]]:
                    continue
                d = g.distance(geoms[j])
                if d < reach:
                    pairs.append([names[i], names[j], d])
    else:
        shapes = [pad_shape(p) for p in pads]
        geoms = [g for g, _ in shapes]
        tree = STRtree(geoms)
        index = {id(g): i for i, g in enumerate(geoms)}
        widest = max([r for _, r in shapes] + [0.0])
        for i, (g, r) in enumerate(shapes):
            a = pads[i]
            for j in near(tree, index, grown_box(g, r + reach + widest)):
                h = geoms[j]
                if j <= i:
                    continue
                b = pads[j]
                if a["ref"] == b["ref"]:
                    continue
                na, nb = a.get("net") or "", b.get("net") or ""
                if na and na == nb:
                    continue
                through = lambda q: q.get("layer") == "*.Cu" or (q.get("drill") or 0) > 0
                if not (through(a) or through(b) or a.get("layer") == b.get("layer")):
                    continue
                d = max(g.distance(h) - r - shapes[j][1], 0.0)
                if d < reach:
                    pairs.append([a["ref"] + "." + a.get("name", ""), b["ref"] + "." + b.get("name", ""), d])
    json.dump({"pairs": pairs}, open(out, "w"))


main()
