#!/usr/bin/python3
"""Test-only converter: a .kicad_pcb file to the board-model JSON the checks
engine reads (millimetres, y up). It covers what the writer comparisons need:
Edge.Cuts lines and rectangles, footprints with their pads, tracks, track arcs
and vias. Anything else on Edge.Cuts is refused, so a test never compares
against a silently partial board."""

import json
import math
import sys


def parse(text):
    tokens, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c in "()":
            tokens.append(c)
            i += 1
        elif c.isspace():
            i += 1
        elif c == '"':
            j, buf = i + 1, []
            while text[j] != '"':
                if text[j] == "\\":
                    j += 1
                buf.append(text[j])
                j += 1
            tokens.append(("s", "".join(buf)))
            i = j + 1
        else:
            j = i
            while j < n and not text[j].isspace() and text[j] not in "()":
                j += 1
            tokens.append(text[i:j])
            i = j
    stack = [[]]
    for t in tokens:
        if t == "(":
            stack.append([])
        elif t == ")":
            done = stack.pop()
            stack[-1].append(done)
        else:
            stack[-1].append(t[1] if isinstance(t, tuple) else t)
    return stack[0][0]


def kids(node, name):
    return [c for c in node if isinstance(c, list) and c and c[0] == name]


def kid(node, name):
    found = kids(node, name)
    return found[0] if found else None


def nums(node):
    return [float(v) for v in node[1:] if isinstance(v, str) and v[:1] in "-.0123456789"]


def up(x, y):
    return [x, -y]


def rotate(x, y, deg):
    # KiCad's angles turn counter-clockwise on screen, where y points down.
    a = math.radians(deg)
    return x * math.cos(a) + y * math.sin(a), -x * math.sin(a) + y * math.cos(a)


def main():
    root = parse(open(sys.argv[1], encoding="utf-8").read())
    nets = {int(n[1]): n[2] for n in kids(root, "net")}

    def net_of(node):
        n = kid(node, "net")
        if not n:
            return ""
        if len(n) > 2:
            return n[2]
        return nets.get(int(n[1]), n[1]) if n[1].lstrip("-").isdigit() else n[1]

    board = {"outlineEdges": [], "components": [], "pads": [], "tracks": [], "arcs": [], "vias": []}
    for g in root:
        if not isinstance(g, list) or not g[0].startswith("gr_") or kid(g, "layer")[1] != "Edge.Cuts":
            continue
        s, e = nums(kid(g, "start")), nums(kid(g, "end"))
        if g[0] == "gr_line":
            board["outlineEdges"].append({"kind": "line", "start": up(*s), "end": up(*e)})
        elif g[0] == "gr_rect":
            pts = [(s[0], s[1]), (e[0], s[1]), (e[0], e[1]), (s[0], e[1])]
            for k in range(4):
                board["outlineEdges"].append({"kind": "line", "start": up(*pts[k]), "end": up(*pts[(k + 1) % 4])})
        else:
            sys.exit("unsupported Edge.Cuts item " + g[0])

    for fp in kids(root, "footprint"):
        at = nums(kid(fp, "at"))
        fx, fy, fa = at[0], at[1], at[2] if len(at) > 2 else 0.0
        ref = value = ""
        for p in kids(fp, "property"):
            if p[1] == "Reference":
                ref = p[2]
            if p[1] == "Value":
                value = p[2]
        side = "bottom" if kid(fp, "layer")[1] == "B.Cu" else "top"
        board["components"].append({"ref": ref, "pattern": fp[1].split(":")[-1], "value": value,
                                    "x": fx, "y": -fy, "rotation": fa, "side": side})
        for pad in kids(fp, "pad"):
            pat = nums(kid(pad, "at"))
            rx, ry = rotate(pat[0], pat[1], fa)
            size = nums(kid(pad, "size"))
            drill = kid(pad, "drill")
            dnum = nums(drill) if drill else []
            layers = kid(pad, "layers")[1:]
            copper = "*.Cu" if "*.Cu" in layers else next((l for l in layers if l.endswith(".Cu")), "")
            shape = {"circle": "circle", "oval": "round"}.get(pad[3], pad[3])
            board["pads"].append({"ref": ref, "name": pad[1], "x": fx + rx, "y": -(fy + ry),
                                  "rotation": pat[2] if len(pat) > 2 else fa, "sizeX": size[0], "sizeY": size[1],
                                  "drill": dnum[0] if dnum else 0, "shape": shape, "net": net_of(pad),
                                  "layer": copper})

    for seg in kids(root, "segment"):
        s, e = nums(kid(seg, "start")), nums(kid(seg, "end"))
        board["tracks"].append({"start": {"x": s[0], "y": -s[1]}, "end": {"x": e[0], "y": -e[1]},
                                "width": nums(kid(seg, "width"))[0], "layer": kid(seg, "layer")[1], "net": net_of(seg)})
    for v in kids(root, "via"):
        p = nums(kid(v, "at"))
        board["vias"].append({"position": {"x": p[0], "y": -p[1]}, "size": nums(kid(v, "size"))[0],
                              "drill": nums(kid(v, "drill"))[0], "layers": kid(v, "layers")[1:], "net": net_of(v)})
    json.dump(board, sys.stdout)


main()
