#!/usr/bin/python3
"""Gaps between the shapes of the place tools' clearance pairs, measured with
shapely: an outside judge of their segment geometry.

Usage: place_shapes_shapely.py SHAPES.json THRESHOLD OUT.json
SHAPES.json is {"shapes": [{"id", "group", "circle": [x, y, r]} or
{"id", "group", "edges": [[x0, y0, x1, y1], ...]}]}: edges that close into
rings become polygons (their inside counts as the shape), loose edges stay
lines. Shapes of one group are not compared. Writes {"pairs": [[a, b, gap]]}
for every pair closer than THRESHOLD plus 0.01 mm.
"""
import json
import sys

from shapely.geometry import LineString, MultiLineString, Point
from shapely.ops import polygonize, unary_union
from shapely.strtree import STRtree


def shape_of(s):
    if "circle" in s:
        x, y, r = s["circle"]
        return Point(x, y).buffer(r, 256) if r > 0 else Point(x, y)
    lines = [LineString([(e[0], e[1]), (e[2], e[3])]) for e in s["edges"] if (e[0], e[1]) != (e[2], e[3])]
    polys = list(polygonize(lines))
    if polys:
        return unary_union(polys + [MultiLineString([list(l.coords) for l in lines])])
    return MultiLineString([list(l.coords) for l in lines])


def main():
    shapes = json.load(open(sys.argv[1]))["shapes"]
    threshold, out = float(sys.argv[2]), sys.argv[3]
    geoms = [shape_of(s) for s in shapes]
    tree = STRtree(geoms)
    index = {id(g): i for i, g in enumerate(geoms)}
    reach = threshold + 0.01
    pairs = []
    for i, g in enumerate(geoms):
        x0, y0, x1, y1 = g.bounds
        probe = LineString([(x0 - reach, y0 - reach), (x1 + reach, y1 + reach)]).envelope
        for h in tree.query(probe):
            j = int(h) if not hasattr(h, "geom_type") else index[id(h)]
            if j <= i or shapes[i]["group"] == shapes[j]["group"]:
                continue
            d = g.distance(geoms[j])
            if d < reach:
                pairs.append([shapes[i]["id"], shapes[j]["id"], d])
    json.dump({"pairs": pairs}, open(out, "w"))


main()
