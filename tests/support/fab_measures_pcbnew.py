#!/usr/bin/python3
"""What KiCad 9's pcbnew says of the features a fab limits on each board:
the narrowest copper track, the smallest via drill, diameter and ring, the
smallest pad hole, pad ring and SMD pad, the copper point closest to the
board edge and the closest holes. The measures follow the engine's
definitions (track ends, vias and pads as discs; holes edge to edge), but
every number comes from pcbnew and the distance to the edge is taken to the
exact Edge.Cuts segments and arcs of the board's outer outline. Points are
in millimetres with y up. One JSON object on stdout, keyed by board path."""
import json
import math
import sys

import pcbnew

MM = 1e-6


def rnd(v):
    return math.floor(abs(v) * 1000 + 0.5) / 1000 * (1 if v >= 0 else -1)


def pt(v):
    return [v.x * MM, -v.y * MM]


def layer_name(board, item):
    return pcbnew.BOARD.GetStandardLayerName(item.GetLayer())


def pad_size(pad):
    if pad.GetShape(pcbnew.F_Cu) == pcbnew.PAD_SHAPE_CUSTOM:
        # A custom pad's copper: the box of its shapes on the board.
        layer = next(l for l in pad.GetLayerSet().Seq() if pcbnew.IsCopperLayer(l))
        box = pad.GetEffectivePolygon(layer, pcbnew.ERROR_INSIDE).BBox()
        return box.GetWidth() * MM, box.GetHeight() * MM
    try:
        s = pad.GetSize(pcbnew.F_Cu)
    except TypeError:
        s = pad.GetSize()
    sx, sy = s.x * MM, s.y * MM
    if pad.GetShape(pcbnew.F_Cu) == pcbnew.PAD_SHAPE_TRAPEZOID:
        d = pad.GetDelta(pcbnew.F_Cu)
        sx += abs(d.y * MM)
        sy += abs(d.x * MM)
    return sx, sy


def pad_centre(pad):
    """A custom pad stands at the centre of its copper's box, any other at its position."""
    if pad.GetShape(pcbnew.F_Cu) == pcbnew.PAD_SHAPE_CUSTOM:
        layer = next(l for l in pad.GetLayerSet().Seq() if pcbnew.IsCopperLayer(l))
        return pt(pad.GetEffectivePolygon(layer, pcbnew.ERROR_INSIDE).BBox().Centre())
    return pt(pad.GetPosition())


def has_copper(pad):
    if pad.GetAttribute() == pcbnew.PAD_ATTRIB_NPTH:
        return True
    return any(pcbnew.IsCopperLayer(l) for l in pad.GetLayerSet().Seq())


def edge_shapes(board):
    """The Edge.Cuts segments and arcs of the largest outline ring."""
    outlines = pcbnew.SHAPE_POLY_SET()
    board.GetBoardPolygonOutlines(outlines)
    best, area = None, -1
    for i in range(outlines.OutlineCount()):
        ring = outlines.Outline(i)
        a = abs(ring.Area())
        if a > area:
            best, area = ring, a
    shapes = []
    for d in list(board.GetDrawings()) + [g for fp in board.GetFootprints() for g in fp.GraphicalItems()]:
        if not isinstance(d, pcbnew.PCB_SHAPE) or d.GetLayer() != pcbnew.Edge_Cuts:
            continue
        t = d.GetShape()
        if t == pcbnew.SHAPE_T_SEGMENT:
            s = [("seg", pt(d.GetStart()), pt(d.GetEnd()))]
            mid = pcbnew.VECTOR2I((d.GetStart().x + d.GetEnd().x) // 2, (d.GetStart().y + d.GetEnd().y) // 2)
        elif t == pcbnew.SHAPE_T_ARC:
            s = [("arc", pt(d.GetCenter()), d.GetRadius() * MM, pt(d.GetStart()), pt(d.GetEnd()), pt(d.GetArcMid()))]
            mid = d.GetArcMid()
        elif t == pcbnew.SHAPE_T_CIRCLE:
            c = d.GetCenter()
            s = [("circle", pt(c), d.GetRadius() * MM)]
            mid = pcbnew.VECTOR2I(c.x + d.GetRadius(), c.y)
        elif t == pcbnew.SHAPE_T_RECT:
            c = [pt(p) for p in d.GetRectCorners()]
            s = [("seg", c[i], c[(i + 1) % 4]) for i in range(4)]
            mid = d.GetRectCorners()[0]
        else:
            continue
        # Shapes of inner cutouts lie off the outer ring.
        if best is None or best.SquaredDistance(mid) <= 20000 ** 2:
            shapes += s
    return shapes


def seg_distance(p, a, b):
    dx, dy = b[0] - a[0], b[1] - a[1]
    l2 = dx * dx + dy * dy
    t = 0 if l2 == 0 else max(0.0, min(1.0, ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / l2))
    return math.hypot(p[0] - a[0] - t * dx, p[1] - a[1] - t * dy)


def angle(c, p):
    return math.atan2(p[1] - c[1], p[0] - c[0])


def on_arc(c, s, e, m, q):
    """Whether the direction of q from c lies on the arc from s through m to e."""
    def ccw_from(a, b):
        return (b - a) % (2 * math.pi)
    a0 = angle(c, s)
    span = ccw_from(a0, angle(c, e))
    if ccw_from(a0, angle(c, m)) > span:  # the arc runs clockwise
        a0, span = angle(c, e), ccw_from(angle(c, e), angle(c, s))
    return ccw_from(a0, angle(c, q)) <= span


def edge_distance(p, shapes):
    best = math.inf
    for s in shapes:
        if s[0] == "seg":
            d = seg_distance(p, s[1], s[2])
        elif s[0] == "circle":
            d = abs(math.hypot(p[0] - s[1][0], p[1] - s[1][1]) - s[2])
        else:
            _, c, r, a, b, m = s
            d = min(math.hypot(p[0] - a[0], p[1] - a[1]), math.hypot(p[0] - b[0], p[1] - b[1]))
            if on_arc(c, a, b, m, p):
                d = min(d, abs(math.hypot(p[0] - c[0], p[1] - c[1]) - r))
        best = min(best, d)
    return best


class Least:
    """The smallest positive value and every place that has it (within
    `tie`): KiCad keeps items in its own order, so an engine that names the
    first of equal items in file order may name another of them."""
    def __init__(self, tie=1e-9):
        self.rows = []
        self.tie = tie

    def offer(self, v, at):
        if v > 0:
            self.rows.append((v, at))

    def put(self, out, key):
        if not self.rows:
            return
        least = min(v for v, _ in self.rows)
        ties = [at for v, at in self.rows if v <= least + self.tie]
        out[key] = {"mm": rnd(least), "at": ties[0], "ties": ties}


def measures(path):
    board = pcbnew.LoadBoard(path)
    out = {}
    track, vdrill, vdia, vring, phole, pring, smd = (Least() for _ in range(7))
    vias = []
    for t in board.GetTracks():
        if t.GetClass() == "PCB_VIA":
            vias.append(t)
            continue
        if t.GetClass() != "PCB_TRACK":
            continue
        name = layer_name(board, t)
        if name in ("F.Cu", "B.Cu") or (name.startswith("In") and name.endswith(".Cu")):
            track.offer(t.GetWidth() * MM, {"net": t.GetNetname(), "layer": name, "from": pt(t.GetStart())})
    for v in vias:
        size, drill = v.GetWidth(pcbnew.F_Cu) * MM, v.GetDrillValue() * MM
        at = {"net": v.GetNetname(), "at": pt(v.GetPosition())}
        vdrill.offer(drill, at)
        vdia.offer(size, at)
        vring.offer((size - drill) * 0.5, at)
    pads = []
    for fp in board.GetFootprints():
        for pad in fp.Pads():
            if not has_copper(pad):
                continue
            ds = pad.GetDrillSize()
            drill = min(ds.x, ds.y) * MM if pad.HasHole() or pad.GetAttribute() in (pcbnew.PAD_ATTRIB_PTH, pcbnew.PAD_ATTRIB_NPTH) else 0
            sx, sy = pad_size(pad)
            label = fp.GetReference() + "." + pad.GetNumber()
            centre = pad_centre(pad)
            pads.append((pad, drill, sx, sy, label, centre))
            at = {"pad": label, "at": centre}
            if drill > 0:
                phole.offer(drill, at)
                if sx > drill:
                    pring.offer((min(sx, sy) - drill) * 0.5, at)
            elif drill == 0:
                smd.offer(min(sx, sy), at)
    for key, least in (("track", track), ("viaDrill", vdrill), ("viaDiameter", vdia), ("viaAnnularRing", vring),
                       ("padHole", phole), ("padAnnularRing", pring), ("smdPad", smd)):
        least.put(out, key)

    shapes = edge_shapes(board)
    points = []
    def offer(p, radius, place):
        place = dict(place)
        place["at"] = [rnd(p[0]), rnd(p[1])]
        points.append((edge_distance(p, shapes) - radius, place))
    for t in board.GetTracks():
        if t.GetClass() == "PCB_TRACK" and layer_name(board, t).endswith(".Cu"):
            for p in (pt(t.GetStart()), pt(t.GetEnd())):
                offer(p, t.GetWidth() * MM * 0.5, {"track": t.GetNetname(), "layer": layer_name(board, t)})
    for v in vias:
        offer(pt(v.GetPosition()), v.GetWidth(pcbnew.F_Cu) * MM * 0.5, {"via": v.GetNetname()})
    for pad, drill, sx, sy, label, centre in pads:
        offer(centre, 0.5 * max(sx, sy), {"pad": label})
    if points and shapes:
        least = min(c for c, _ in points)
        # Equal to the engine's rounding to 0.001 mm, the arcs' exact distance a little looser.
        ties = [place for c, place in points if c <= least + 0.0015]
        out["edgeClearance"] = {"mm": rnd(least), "at": ties[0], "ties": ties}

    holes = [(pt(v.GetPosition()), v.GetDrillValue() * MM, False, {"via": v.GetNetname(), "at": pt(v.GetPosition())})
             for v in vias]
    holes += [(c, d, True, {"pad": l, "at": c}) for p, d, sx, sy, l, c in pads if d > 0]
    pairs = {"holeToHolePad": Least(1e-6), "holeToHoleVia": Least(1e-6)}
    for i in range(len(holes)):
        for k in range(i + 1, len(holes)):
            a, b = holes[i], holes[k]
            dx, dy = b[0][0] - a[0][0], b[0][1] - a[0][1]
            if abs(dx) < 1e-6 and abs(dy) < 1e-6:
                continue
            gap = math.hypot(dx, dy) - (a[1] + b[1]) / 2
            pairs["holeToHolePad" if a[2] or b[2] else "holeToHoleVia"].rows.append((gap, [a[3], b[3]]))
    for kind, least in pairs.items():
        least.put(out, kind)
    return out


def main():
    print(json.dumps({path: measures(path) for path in sys.argv[1:]}))


if __name__ == "__main__":
    main()
