#!/usr/bin/env python3
"""Replies, revisions, snapshots and written bytes of one build, recorded so a
later build can be compared with them byte for byte.

Runs a fixed table of board reads and edits over HTTP on copies of demo boards
(vme-wren and its 4x copy included), on a server started with the test hooks
and a fixed UUID seed, so fresh UUIDs, files and revisions repeat. Each reply
is kept without its timing and with the copies' folder replaced by $DIR, as
its SHA-256 (and whole, when small); each edit also records the SHA-256 of
the board file after it.

Usage: bench/replies_before_after.py record [--build build] --out before.json [--skip-4x] [--calls edits|planners|fab|checks|env]
       bench/replies_before_after.py compare [--build build] --against before.json [--out after.json] [--skip-4x] [--calls edits|planners|fab|checks|env]
--fab is --calls fab: the fabrication and order verbs, on whole copies of demo
projects of KiCad 9 and 10 (the files they write are recorded by digest).
--checks is --calls checks: the board-check verbs (net lengths, free space, orientation,
silk designators, component classes, silkscreen prep) on KiCad 9's and 10's demos.
With --sheets (or --sheets-only) the edits also run a table of schematic sheet
edits, batches and reads on a copy of a demo project, each edit's sheet
digest recorded beside its reply (ERC times left out).
With --live (or --only-live), a KiCad 10 PCB editor under Xvfb opens a copy of
a demo board and a table of live flips, moves and edits runs against it as
well (each call on a fresh editor start, so the revisions repeat).
compare prints every call whose reply or written board differs and exits 1 when any does.
--calls env runs the environment, project, rules, simulation and maintenance verbs on a copy of
a demo project (the catalogue, project reads, creation and renames, custom rules, simulation
refusals and runs, the IPC switch, the upgrade's refusals), each reply recorded with the files it
wrote by digest.
--calls planners runs the placement and routing planners instead (clearance pairs, placement
score, decoupling and fanout plans, net classes, serpentines), read-only, on the KiCad 9 demo
boards and on KiCad 10's demo boards where the chroot holds them.
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from edit_vs_kicad import Server, WREN, first_reference, repeated_board  # noqa: E402

DEMOS = "/usr/share/kicad/demos"
DEMOS10 = "/var/cache/kicad-trelvo/kicad10-root/usr/share/kicad/demos"
BOARDS = ["ecc83/ecc83-pp.kicad_pcb", "pic_programmer/pic_programmer.kicad_pcb",
          "video/video.kicad_pcb", "kit-dev-coldfire-xilinx_5213/kit-dev-coldfire-xilinx_5213.kicad_pcb"]
FAB_BOARDS = [(DEMOS, rel) for rel in BOARDS] + [
    (DEMOS10, rel) for rel in ["microwave/microwave.kicad_pcb", "ecc83/ecc83-pp_v2.kicad_pcb",
                               "interf_u/interf_u.kicad_pcb", "stickhub/StickHub.kicad_pcb",
                               "royalblue54L_feather/RoyalBlue54L-Feather.kicad_pcb",
                               "cm5_minima/CM5_MINIMA_3.kicad_pcb", "video/video.kicad_pcb"]]
CHECK_BOARDS = [(DEMOS, "video/video.kicad_pcb"), (DEMOS, "pic_programmer/pic_programmer.kicad_pcb"),
                (DEMOS, "stickhub/StickHub.kicad_pcb"), (DEMOS10, "video/video.kicad_pcb"),
                (DEMOS10, "stickhub/StickHub.kicad_pcb"), (DEMOS10, "pic_programmer/pic_programmer.kicad_pcb")]
KEEP_WHOLE = 200_000  # replies shorter than this are kept whole, for a readable difference


def post(server, verb, args):
    body = json.dumps({"command": verb, "args": args}).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{server.port}/command", data=body,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=900) as r:
        return json.loads(r.read())


def untimed(value):
    """The value without its timings (elapsedMs, and cliElapsedMs and the like at any depth)."""
    if isinstance(value, dict):
        return {k: untimed(v) for k, v in value.items() if not k.endswith("ElapsedMs") and k != "elapsedMs"}
    if isinstance(value, list):
        return [untimed(v) for v in value]
    return value


def normalized(reply, folder):
    return json.dumps(untimed(reply), sort_keys=True).replace(folder, "$DIR")


def digest(path):
    if not os.path.exists(path):
        return "absent"
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def calls_for(board):
    ref = first_reference(board)
    reads = [
        ("summary", "kicad_board_summary", {"source": "file"}),
        ("summary kicad frame", "kicad_board_summary", {"source": "file", "frame": "kicad"}),
        ("read board", "kicad_read_board", {"source": "file"}),
        ("placement state", "kicad_placement_state", {}),
        ("pour state", "kicad_pour_state", {"source": "file"}),
        ("pour state without geometry", "kicad_pour_state", {"source": "file", "geometry": False}),
        ("designators", "kicad_list_designators", {"source": "file"}),
        ("net connections", "kicad_net_connections", {"source": "file", "limit": 4000}),
        ("snapshot", "kicad_routing_state", {"model": "standard", "source": "file"}),
        ("bodies", "kicad_bodies", {"source": "file"}),
        ("bodies kicad frame", "kicad_bodies", {"source": "file", "frame": "kicad", "refs": [ref]}),
        ("height check", "kicad_height_check", {"source": "file", "maxTopMm": 5, "minGapMm": 0.2}),
        ("placement check", "kicad_placement_check", {"source": "file"}),
        ("placement check kicad frame", "kicad_placement_check", {"source": "file", "frame": "kicad"}),
    ]
    edits = [
        ("edit dry run", "kicad_edit_footprint", {"ref": ref, "value": "X1", "dryRun": True}, False),
        ("edit", "kicad_edit_footprint", {"ref": ref, "value": "X2", "fields": {"LCSC": "C1"}}, True),
        ("flip", "kicad_flip_footprint", {"ref": ref}, True),
        ("flip dry run", "kicad_flip_footprint", {"ref": ref, "dryRun": True}, True),
        ("move", "kicad_move_footprint", {"ref": ref, "x": 50, "y": 40, "rotation": 90}, True),
        ("stale revision", "kicad_edit_footprint", {"ref": ref, "value": "X3", "expectedRevision": "0" * 64}, False),
        ("standard revision", "kicad_flip_footprint", {"ref": ref}, "standard"),
        ("unknown ref", "kicad_edit_footprint", {"ref": "NOPE999", "value": "x"}, False),
        ("flip top bottom", "kicad_flip_footprint", {"ref": ref, "direction": "top_bottom"}, True),
        ("flip bad direction", "kicad_flip_footprint", {"ref": ref, "direction": "sideways"}, False),
        ("flip bad direction unknown ref", "kicad_flip_footprint", {"ref": "NOPE999", "direction": "up"}, False),
        ("flip unknown ref", "kicad_flip_footprint", {"refs": [ref, "NOPE999"]}, False),
        ("flip no ref", "kicad_flip_footprint", {}, False),
        ("flip stale", "kicad_flip_footprint", {"ref": ref, "expectedRevision": "0" * 64}, False),
        ("flip live only", "kicad_flip_footprint", {"ref": ref, "source": "live"}, False),
        ("flip not native", "kicad_flip_footprint", {"ref": ref, "native": False, "dryRun": True}, True),
        ("move dry run", "kicad_move_footprint", {"ref": ref, "x": 60, "y": 45, "dryRun": True}, True),
        ("move batch dry run", "kicad_move_footprint",
         {"refs": [{"ref": ref, "x": 61, "y": 46, "rotation": 180}], "dryRun": True}, True),
        ("move standard revision", "kicad_move_footprint", {"ref": ref, "x": 62, "y": 47, "dryRun": True}, "standard"),
        ("move stale", "kicad_move_footprint", {"ref": ref, "x": 60, "y": 45, "dryRun": True,
                                                "expectedRevision": "0" * 64}, False),
        ("move unknown key", "kicad_move_footprint", {"ref": ref, "x": 60, "y": 45, "rot": 90}, False),
        ("move bad number", "kicad_move_footprint", {"ref": ref, "x": 1e9, "y": 45, "dryRun": True}, False),
        ("move bad side", "kicad_move_footprint", {"ref": ref, "x": 60, "y": 45, "side": "up", "dryRun": True}, False),
        ("move unknown ref", "kicad_move_footprint", {"ref": "NOPE999", "x": 60, "y": 45, "dryRun": True}, False),
        ("move no ref", "kicad_move_footprint", {"x": 60, "y": 45, "dryRun": True}, False),
    ]
    return reads, edits


SHEET_DEMO = "ecc83"
SHEET = "ecc83-pp.kicad_sch"
SYMBOLS = "/usr/share/kicad/symbols"


def sheet_calls():
    """(name, verb, args, chain revision) in order, all on one copy of the sheet."""
    device = os.path.join(SYMBOLS, "Device.kicad_sym")
    power = os.path.join(SYMBOLS, "power.kicad_sym")
    return [
        ("components", "kicad_sch_components", {}, False),
        ("components some missing", "kicad_sch_components", {"references": ["R1", "Q9"]}, False),
        ("pins", "kicad_sch_pins", {"references": ["R1", "C1"]}, False),
        ("items", "kicad_sch_items", {"kinds": ["wires", "labels", "junctions"]}, False),
        ("items bad kind", "kicad_sch_items", {"kinds": ["gizmos"]}, False),
        ("place dry run", "kicad_sch_place_symbol",
         {"libId": "Device:R", "reference": "R10", "at": [120, 40], "libraryPath": device, "dryRun": True}, False),
        ("place", "kicad_sch_place_symbol",
         {"libId": "Device:R", "reference": "R10", "at": [120, 40], "libraryPath": device, "value": "4k7"}, True),
        ("place second", "kicad_sch_place_symbol",
         {"libId": "Device:C", "reference": "C10", "at": [140.97, 40.64], "rotation": 90, "libraryPath": device}, True),
        ("place missing libId", "kicad_sch_place_symbol", {"reference": "R11", "at": [10, 10]}, False),
        ("place bad libId", "kicad_sch_place_symbol", {"libId": "R", "reference": "R11", "at": [10, 10]}, False),
        ("place bad at", "kicad_sch_place_symbol", {"libId": "Device:R", "reference": "R11", "at": [10, "x"]}, False),
        ("place unknown library", "kicad_sch_place_symbol",
         {"libId": "Nope:R", "reference": "R11", "at": [10, 10]}, False),
        ("stale revision", "kicad_sch_wire", {"points": [[0, 0], [10, 0]], "expectedRevision": "0" * 64}, False),
        ("revision not text", "kicad_sch_wire", {"points": [[0, 0], [10, 0]], "expectedRevision": 7}, False),
        ("wire", "kicad_sch_wire", {"points": [[50.8, 30.48], [63.5, 30.48], [63.5, 38.1]]}, True),
        ("wire no junctions", "kicad_sch_wire",
         {"points": [[50.8, 25.4], [50.8, 25.4], [60.96, 25.4]], "junctions": False}, True),
        ("wire one point", "kicad_sch_wire", {"points": [[1, 1]]}, False),
        ("wire missing points", "kicad_sch_wire", {}, False),
        ("label", "kicad_sch_label", {"text": "VA", "at": [63.5, 38.1], "kind": "global", "shape": "input"}, True),
        ("label power", "kicad_sch_label", {"text": "GND", "at": [76.2, 38.1], "kind": "power", "libraryPath": power},
         True),
        ("label bad kind", "kicad_sch_label", {"text": "X", "at": [1, 1], "kind": "odd"}, False),
        ("connect pins", "kicad_sch_connect_pins", {"from": "R10.1", "to": "C10.1"}, True),
        ("connect pins pairs via", "kicad_sch_connect_pins",
         {"pairs": [["R10.2", "C10.2"]], "via": [[130, 60]], "first": "v"}, True),
        ("connect pins unknown pin", "kicad_sch_connect_pins", {"from": "R10.9", "to": "C10.1"}, False),
        ("connect pins bad pair", "kicad_sch_connect_pins", {"pairs": [["R10.1"]]}, False),
        ("connect pins missing to", "kicad_sch_connect_pins", {"from": "R10.1"}, False),
        ("connect to net", "kicad_sch_connect_to_net", {"pins": ["R1.1"], "net": "VB"}, True),
        ("connect to net power", "kicad_sch_connect_to_net",
         {"pin": "R2.1", "net": "+5V", "kind": "power", "libraryPath": power}, True),
        ("connect to net stub", "kicad_sch_connect_to_net", {"pin": "R3.1", "kind": "wire", "length": 5.08}, True),
        ("connect to net bad kind", "kicad_sch_connect_to_net", {"pin": "R3.1", "net": "N", "kind": "odd"}, False),
        ("bus", "kicad_sch_bus", {"points": [[200.66, 20.32], [200.66, 101.6]], "label": "D[0..3]"}, True),
        ("bus entry", "kicad_sch_bus_entry", {"at": [198.12, 50.8], "direction": "up-right"}, True),
        ("bus entry bad direction", "kicad_sch_bus_entry", {"at": [198.12, 50.8], "direction": "sideways"}, False),
        ("place for bus", "kicad_sch_place_symbol",
         {"libId": "Device:R", "reference": "R20", "at": [180.34, 60.96], "rotation": 90, "libraryPath": device},
         True),
        ("connect to bus", "kicad_sch_connect_to_bus", {"pins": ["R20.2"], "prefix": "D", "start": 2}, True),
        ("connect to bus count", "kicad_sch_connect_to_bus", {"pins": ["R20.1"], "members": ["A", "B"]}, False),
        ("move", "kicad_sch_move", {"reference": "R10", "to": [121.92, 43.18], "stretchWires": True}, True),
        ("move by", "kicad_sch_move", {"reference": "C10", "by": [2.54, 0]}, True),
        ("move unknown", "kicad_sch_move", {"reference": "R99", "by": [2.54, 0]}, False),
        ("rotate", "kicad_sch_rotate", {"reference": "R10", "rotation": 90}, True),
        ("rotate missing angle", "kicad_sch_rotate", {"reference": "R10"}, False),
        ("move region", "kicad_sch_move_region", {"box": [40, 20, 70, 35], "by": [0, -2.54]}, True),
        ("move region no box", "kicad_sch_move_region", {"by": [0, 1]}, False),
        ("junction", "kicad_sch_junction", {"at": [63.5, 27.94]}, True),
        ("junction remove", "kicad_sch_junction", {"at": [63.5, 27.94], "remove": True}, True),
        ("junction missing", "kicad_sch_junction", {}, False),
        ("no connect", "kicad_sch_no_connect", {"pin": "R4.1"}, True),
        ("no connect remove", "kicad_sch_no_connect", {"pin": "R4.1", "remove": True}, True),
        ("split wire", "kicad_sch_split_wire", {"at": [55.88, 27.94]}, True),
        ("split wire off wire", "kicad_sch_split_wire", {"at": [1, 1]}, False),
        ("delete wire", "kicad_sch_delete_wire", {"at": [52.07, 27.94]}, True),
        ("delete wire nothing", "kicad_sch_delete_wire", {}, False),
        ("edit label", "kicad_sch_edit_label", {"text": "VA", "rename": "VC", "rotation": 180}, True),
        ("edit label none", "kicad_sch_edit_label", {"text": "NOPE"}, False),
        ("text", "kicad_sch_text", {"text": "note", "at": [20, 20], "justify": "right top", "bold": True}, True),
        ("text missing", "kicad_sch_text", {"at": [20, 20]}, False),
        ("set property", "kicad_sch_set_property", {"reference": "R10", "name": "Value", "value": "10k"}, True),
        ("set property same", "kicad_sch_set_property", {"reference": "R10", "name": "Value", "value": "10k"}, True),
        ("set property new field", "kicad_sch_set_property", {"reference": "R10", "name": "LCSC", "value": "C25"},
         True),
        ("set property reference", "kicad_sch_set_property", {"reference": "R10", "name": "Reference", "value": "R11"},
         True),
        ("set property unknown", "kicad_sch_set_property", {"reference": "R98", "name": "Value", "value": "1"}, False),
        ("replace symbol", "kicad_sch_replace_symbol",
         {"reference": "R11", "libId": "Device:R_Small", "libraryPath": device}, True),
        ("replace symbol lost pins", "kicad_sch_replace_symbol",
         {"reference": "C10", "libId": "Device:D", "libraryPath": device}, False),
        ("update from library", "kicad_sch_update_from_library", {"libIds": ["ecc83-pp:R"]}, True),
        ("reset fields", "kicad_sch_reset_fields", {"reference": "R1"}, True),
        ("reset fields nothing", "kicad_sch_reset_fields", {}, False),
        ("place unannotated", "kicad_sch_place_symbol",
         {"libId": "Device:R", "reference": "R?", "at": [152.4, 120.65], "libraryPath": device}, True),
        ("annotate", "kicad_sch_annotate", {"order": "y"}, True),
        ("annotate nothing", "kicad_sch_annotate", {}, True),
        ("delete label", "kicad_sch_delete", {"label": "VC"}, True),
        ("delete reference", "kicad_sch_delete", {"reference": "C10"}, True),
        ("delete nothing", "kicad_sch_delete", {}, False),
        ("batch", "kicad_sch_batch", {"ops": [
            {"op": "wire", "points": [[25.4, 127], [38.1, 127]]},
            {"op": "kicad_sch_label", "text": "VD", "at": [38.1, 127]},
            {"op": "sch_junction", "at": [31.75, 127]},
            {"op": "place_symbol", "libId": "Device:R", "reference": "R30", "at": [50.8, 127],
             "libraryPath": device},
            {"op": "connect_pins", "from": "R30.1", "to": "R1.2"},
            {"op": "rotate", "reference": "R30", "rotation": 180},
            {"op": "set_property", "reference": "R30", "name": "Value", "value": "1M"}]}, True),
        ("batch dry run", "kicad_sch_batch", {"dryRun": True, "ops": [
            {"op": "text", "text": "dry", "at": [10, 10]}]}, False),
        ("batch failing step", "kicad_sch_batch", {"ops": [
            {"op": "text", "text": "t", "at": [10, 10]},
            {"op": "connect_pins", "from": "R30.7", "to": "R1.2"}]}, False),
        ("batch unknown op", "kicad_sch_batch", {"ops": [{"op": "teleport"}]}, False),
        ("batch nested", "kicad_sch_batch", {"ops": [{"op": "batch", "ops": []}]}, False),
        ("batch no op", "kicad_sch_batch", {"ops": [{"text": "t"}]}, False),
        ("batch empty", "kicad_sch_batch", {"ops": []}, False),
        ("standard place part", "kicad_sch_batch", {"ops": [
            {"op": "sch_place_part", "symbol": "Device:R", "designator": "R40", "x": 2000, "y": 5000,
             "libraryPath": device}]}, True),
        ("standard connect", "kicad_sch_batch", {"ops": [
            {"op": "sch_connect", "net": "VE", "pins": ["R40.1"]}]}, True),
        ("standard edit", "kicad_sch_batch", {"ops": [
            {"op": "sch_edit", "reference": "R40", "rotation": 90}]}, True),
        ("unchanged edit", "kicad_sch_set_property", {"reference": "R40", "name": "Value", "value": "R"}, True),
        ("not a sheet", "kicad_sch_wire", {"filePath": "/tmp/none.kicad_pcb", "points": [[0, 0], [1, 0]]}, False),
        ("missing sheet", "kicad_sch_wire", {"filePath": "/tmp/none-at-all.kicad_sch", "points": [[0, 0], [1, 0]]},
         False),
    ]


def without_times(reply):
    if isinstance(reply, dict):
        return {k: without_times(v) for k, v in reply.items() if k != "elapsedMs"}
    if isinstance(reply, list):
        return [without_times(v) for v in reply]
    return reply


def run_sheets(server, folder):
    project = os.path.join(folder, "sheets")
    shutil.copytree(os.path.join(DEMOS, SHEET_DEMO), project)
    sheet = os.path.join(project, SHEET)
    rows = {}
    revision = None
    for name, verb, args, chain in sheet_calls():
        a = dict(args)
        a.setdefault("filePath", sheet)
        if chain and revision:
            a["expectedRevision"] = revision
        reply = post(server, verb, a)
        if isinstance(reply, dict) and isinstance(reply.get("revision"), str):
            revision = reply["revision"]
        row = record(without_times(reply), folder)
        row["sheet"] = digest(sheet)
        rows[name] = row
    print(f"sheets: {len(rows)} calls", flush=True)
    return rows


def ics(path):
    """The board's first few ICs by reference."""
    with open(path, encoding="utf-8", errors="replace") as f:
        refs = re.findall(r'\(property "Reference" "((?:U|IC)\d+)"', f.read())
    return sorted(set(refs), key=lambda r: (len(r), r))[:6] or ["U1"]


def planner_calls(server, board):
    """The planners' calls on one board; the tuned net is the board's longest routed one."""
    ic = ics(board)[0]
    calls = [
        ("clearance courtyard", "kicad_check_clearance", {"source": "file"}),
        ("clearance pads", "kicad_check_clearance", {"source": "file", "mode": "pads", "threshold": 0.3}),
        ("clearance pads wide", "kicad_check_clearance", {"source": "file", "mode": "pads", "threshold": 5, "maxPairs": 40}),
        ("clearance courtyard wide", "kicad_check_clearance",
         {"source": "file", "threshold": 8, "maxPairs": 25, "refs": [ic]}),
        ("score", "kicad_score_placement", {"source": "file"}),
        ("decoupling", "kicad_place_decoupling", {"source": "file", "ic": ic}),
        ("decoupling no fanout", "kicad_place_decoupling", {"source": "file", "ic": ic, "leaveFanout": False}),
        ("fanout", "kicad_plan_fanout", {"ref": ic}),
        ("auto classes", "kicad_auto_classes", {}),
    ]
    for other in ics(board)[1:]:
        calls.append((f"decoupling {other}", "kicad_place_decoupling", {"source": "file", "ic": other, "gap": 0.5}))
    lengths = post(server, "kicad_net_lengths", {"filePath": board})
    nets = [n for n in (lengths.get("nets") or []) if isinstance(n, dict) and isinstance(n.get("lengthMm"), (int, float))]
    nets.sort(key=lambda n: (-n["lengthMm"], str(n.get("net") or n.get("name"))))
    for rank, n in enumerate(nets[:3]):
        name = n.get("net") or n.get("name")
        for extra in (2, 15, 60):
            calls.append((f"length tune {rank} +{extra}", "kicad_length_tune",
                          {"net": name, "targetMm": round(n["lengthMm"] + extra, 3), "dryRun": True}))
    if len(nets) > 1:
        calls.append(("length tune match", "kicad_length_tune",
                      {"net": nets[-1].get("net") or nets[-1].get("name"),
                       "matchTo": nets[0].get("net") or nets[0].get("name"), "dryRun": True}))
    named = [n.get("net") or n.get("name") for n in nets[:2]]
    return calls + request_refusals(board, named)


SQUARE_SVG = ('<svg xmlns="http://www.w3.org/2000/svg" width="4mm" height="4mm" viewBox="0 0 4 4">'
              '<rect width="4" height="4"/></svg>')


def request_refusals(board, named):
    """Refused arguments of the artwork, pair and closed-file copper verbs: none writes."""
    at = {"svg": SQUARE_SVG, "x": 10, "y": 10}
    line = [[10, 10], [20, 10]]
    closed = {"dryRun": True, "validate": False,
              "socketPath": "ipc://" + os.path.join(os.path.dirname(board), "none.sock")}
    calls = [
        ("svg bad width and scale", "kicad_import_svg", dict(at, width="w", scale="s")),
        ("svg zero tolerance", "kicad_import_svg", dict(at, toleranceMm=0, width="w")),
        ("svg no x", "kicad_import_svg", {"svg": SQUARE_SVG, "y": 10}),
        ("svg unknown layer", "kicad_import_svg", dict(at, layer="Edge.Cuts")),
        ("svg negative width", "kicad_import_svg", dict(at, width=-5)),
        ("svg unknown net", "kicad_import_svg", dict(at, layer="F.Cu", net="NOPE999")),
        ("svg boolean net", "kicad_import_svg", dict(at, layer="B.Cu", net=True)),
        ("pair no nets", "kicad_route_diff_pair", dict(closed, width="a")),
        ("pair one net twice", "kicad_route_diff_pair", dict(closed, netP="A", netN="A", width="a")),
        ("pair unknown base", "kicad_route_diff_pair", dict(closed, pair="NOPE999", centerline=line)),
        ("track unknown pad and net", "kicad_add_track", {"start": "NOPE999.1", "end": [1, 1], "net": "NOPE999"}),
        ("track unknown net", "kicad_add_track", {"start": [1, 1], "end": [2, 1], "net": "NOPE999", "layer": "F.SilkS"}),
        ("track boolean net", "kicad_add_track", {"start": [1, 1], "end": [2, 1], "net": True}),
        ("via fractional net", "kicad_add_via", {"at": [1, 1], "net": 2.5}),
        ("via huge net", "kicad_add_via", {"at": [1, 1], "net": 1e300}),
        ("pads unknown net", "kicad_board_pads", {"net": "NOPE999"}),
        ("route list net", "kicad_route", {"net": [1], "points": [[1, 1], [2, 1]]}),
    ]
    if len(named) == 2 and all(isinstance(n, str) for n in named) and named[0] != named[1]:
        pair = dict(closed, netP=named[0], netN=named[1], centerline=line)
        calls += [
            ("pair bad width and gap", "kicad_route_diff_pair", dict(pair, width="a", gap=-1)),
            ("pair zero gap", "kicad_route_diff_pair", dict(pair, gap=0, centerline=None)),
            ("pair short centerline", "kicad_route_diff_pair", dict(pair, centerline=[[0, 0]], pSide="up")),
            ("pair pad in centerline", "kicad_route_diff_pair", dict(pair, centerline=[[0, 0], "U1.1"])),
            ("pair bad point", "kicad_route_diff_pair", dict(pair, centerline=[[0, 0], [1, "x"], {"pad": None}])),
            ("pair bad side", "kicad_route_diff_pair", dict(pair, pSide="up")),
        ]
    return calls


def planner_rows(server, board, folder):
    rows = {}
    for name, verb, args in planner_calls(server, board):
        rows[name] = record(post(server, verb, dict(args, filePath=board)), folder)
        rows[name]["board"] = digest(board)
    return rows


def planner_boards(folder):
    boards = []
    for root, tag in ((DEMOS, "9"), (DEMOS10, "10")):
        for rel in BOARDS:
            src = os.path.join(root, rel)
            if not os.path.exists(src):
                continue
            sub = os.path.join(folder, tag)
            os.makedirs(sub, exist_ok=True)
            dst = os.path.join(sub, os.path.basename(rel))
            shutil.copyfile(src, dst)
            pro = src[:-len(".kicad_pcb")] + ".kicad_pro"
            if os.path.exists(pro):
                shutil.copyfile(pro, dst[:-len(".kicad_pcb")] + ".kicad_pro")
            boards.append((f"{tag}/{rel}", dst))
    return boards


def fab_calls(board):
    """Reads of the fabrication and order verbs; each names the files it writes below `out`."""
    out = os.path.join(os.path.dirname(board), "out")
    panel = os.path.join(out, "panel.kicad_pcb")
    return [
        ("assembly check", "kicad_assembly_check", {"source": "file"}, []),
        ("assembly check panel", "kicad_assembly_check", {"source": "file", "panelMm": [100, 80], "tier": "standard"}, []),
        ("cost", "kicad_estimate_cost", {}, []),
        ("cost choices", "kicad_estimate_cost",
         {"quantities": [1, 6, 11, 250], "assembly": True, "basicParts": 3}, []),
        ("cost without assembly", "kicad_estimate_cost", {"assembly": False}, []),
        ("bom", "kicad_bom", {"boards": 3, "outputDir": os.path.join(out, "bom")}, ["bom"]),
        ("bom unwritten", "kicad_bom", {"write": False}, []),
        ("validate for fab", "kicad_validate_for_fab", {"fab": "jlcpcb"}, []),
        ("validate for fab assembly", "kicad_validate_for_fab", {"fab": "jlcpcb", "assembly": True, "runDrc": False}, []),
        ("fab check", "kicad_fab_check", {"source": "file"}, []),
        ("fab check jlcpcb", "kicad_fab_check", {"source": "file", "fab": "jlcpcb"}, []),
        ("panel dry run", "kicad_panelize", {"rows": 2, "cols": 2, "separation": "vscore", "dryRun": True}, []),
        ("panel tabs dry run", "kicad_panelize", {"rows": 1, "cols": 3, "separation": "tabs", "dryRun": True}, []),
        ("panel tabs", "kicad_panelize", {"rows": 2, "cols": 1, "separation": "tabs", "panelPath": panel}, ["panel.kicad_pcb"]),
        ("fab package", "kicad_export_fab_package", {"fab": "jlcpcb", "dryRun": True}, []),
    ]


def check_calls_for(board):
    ref = first_reference(board)
    reads = [
        ("net lengths", "kicad_net_lengths", {"source": "file"}),
        ("find space near", "kicad_find_space", {"source": "file", "near": ref, "sizeMm": [3, 2], "radiusMm": 8, "count": 3}),
        ("find space check", "kicad_find_space", {"source": "file", "check": True}),
        ("orientation", "kicad_check_orientation", {"source": "file"}),
        ("silk dry run", "kicad_silk_designators", {"source": "file", "dryRun": True}),
        ("silk dry run kicad frame", "kicad_silk_designators",
         {"source": "file", "dryRun": True, "frame": "kicad", "size": 1, "minSize": 0.6}),
        ("component classes", "kicad_component_classes", {"source": "file"}),
    ]
    edits = [
        ("silk designators", "kicad_silk_designators", {"source": "file", "size": 1, "minSize": 0.8}, False),
        ("component class with room", "kicad_component_classes",
         {"name": "Chan A", "members": [ref], "room": True}, False),
        ("silkscreen prep", "kicad_silkscreen_prep", {"check": False}, False),
    ]
    return reads, edits


KICAD10_DEMOS = "/var/cache/kicad-trelvo/kicad10-root/usr/share/kicad/demos"
PCBNEW10 = "/var/cache/kicad-trelvo/bin/pcbnew"

# Live calls: (name, verb, args, chain) as above; each row starts from the
# board as the demo has it, and the chained revision is the live one read first.
SILK_LINE = {"create": [{"kind": "line", "layer": "F.SilkS", "points": [[100, 80], [120, 80]], "stroke": 0.15}]}
SILK_TEXT = {"create": [{"text": "REV A", "x": 110, "y": 95, "layer": "F.SilkS", "height": 1, "stroke": 0.15}],
             "allowOffBoard": True}
# A B.Cu track of ecc83-pp and R4's Reference field.
ECC83_TRACK = "1d6285fd-2d49-4956-932f-458079ff628a"
SILK_FIELD = {"update": [{"id": "a58670b1-d425-4d40-a23b-1d786f354ad3", "x": 160, "y": 131.5, "layer": "F.SilkS",
                          "height": 1, "stroke": 0.15}]}
ROUTE_NET = {"net": "Net-(U1A-K)", "points": ["R1.2", "C2.2"], "width": 0.4}
LIVE_CALLS = [
    ("flip dry run", "kicad_flip_footprint", {"ref": "R1", "dryRun": True}, True),
    ("flip", "kicad_flip_footprint", {"ref": "R1"}, True),
    ("flip top bottom", "kicad_flip_footprint", {"ref": "R1", "direction": "top_bottom"}, True),
    ("flip not native", "kicad_flip_footprint", {"ref": "R1", "native": False, "validate": False}, True),
    ("flip standard revision", "kicad_flip_footprint", {"ref": "R1"}, "standard"),
    ("flip stale", "kicad_flip_footprint", {"ref": "R1", "expectedRevision": "0" * 64}, False),
    ("flip no revision", "kicad_flip_footprint", {"ref": "R1"}, False),
    ("flip unknown ref", "kicad_flip_footprint", {"ref": "NOPE999"}, True),
    ("flip bad direction", "kicad_flip_footprint", {"ref": "R1", "direction": "up"}, True),
    ("edit in place", "kicad_edit_footprint", {"ref": "R3", "value": "10k", "locked": True}, True),
    ("edit in place dry run", "kicad_edit_footprint", {"ref": "R3", "value": "10k", "dryRun": True}, True),
    ("flip top bottom unchecked", "kicad_flip_footprint", {"ref": "R1", "direction": "tb", "validate": False}, True),
    ("move dry run", "kicad_move_footprint", {"ref": "R1", "x": 120, "y": 70, "dryRun": True,
                                              "allowOutside": True}, True),
    ("move", "kicad_move_footprint", {"ref": "R1", "x": 120, "y": 70, "rotation": 90, "allowOutside": True}, True),
    ("move outside", "kicad_move_footprint", {"ref": "R1", "x": 120, "y": 70}, True),
    ("move standard revision", "kicad_move_footprint", {"ref": "R1", "x": 121, "y": 71, "allowOutside": True},
     "standard"),
    ("move stale", "kicad_move_footprint", {"ref": "R1", "x": 120, "y": 70, "expectedRevision": "0" * 64}, False),
    ("move no revision", "kicad_move_footprint", {"ref": "R1", "x": 120, "y": 70}, False),
    ("move side", "kicad_move_footprint", {"ref": "R1", "x": 120, "y": 70, "side": "back"}, True),
    ("silk graphics dry run", "kicad_silk_graphics_batch", dict(SILK_LINE, dryRun=True), True),
    ("silk graphics", "kicad_silk_graphics_batch", SILK_LINE, True),
    ("silk text dry run", "kicad_silk_text_batch", dict(SILK_TEXT, dryRun=True), True),
    ("silk text", "kicad_silk_text_batch", SILK_TEXT, True),
    ("silk fields dry run", "kicad_silk_fields_batch", dict(SILK_FIELD, dryRun=True), True),
    ("silk fields", "kicad_silk_fields_batch", SILK_FIELD, True),
    ("ripup dry run", "kicad_ripup_nets", {"nets": ["Net-(P1-PM)"], "dryRun": True}, True),
    ("ripup", "kicad_ripup_nets", {"nets": ["Net-(P1-PM)"]}, True),
    ("ripup no copper", "kicad_ripup_nets", {"nets": ["NOPE999"]}, True),
    ("remove route dry run", "kicad_remove_route", {"itemIds": [ECC83_TRACK], "dryRun": True}, True),
    ("remove route", "kicad_remove_route", {"itemIds": [ECC83_TRACK]}, True),
    ("remove route unknown ids", "kicad_remove_route", {"itemIds": ["NOPE999"]}, True),
    ("edit tracks dry run", "kicad_edit_tracks", {"tracks": [{"id": ECC83_TRACK, "width": 0.9}], "dryRun": True}, True),
    ("edit tracks", "kicad_edit_tracks", {"tracks": [{"id": ECC83_TRACK, "width": 0.9}]}, True),
    ("modify track", "kicad_modify_track", {"itemIds": [ECC83_TRACK], "width": 0.9}, True),
    ("route net dry run", "kicad_route_net", dict(ROUTE_NET, dryRun=True), True),
    ("route net", "kicad_route_net", ROUTE_NET, True),
    ("route net unchecked", "kicad_route_net", dict(ROUTE_NET, validate=False), True),
    ("route net onto another net", "kicad_route_net", dict(ROUTE_NET, points=["R1.2", "R1.1"]), True),
    ("route net across another net's track", "kicad_route_net",
     dict(ROUTE_NET, points=["R1.2", [140.5, 104], [140.5, 95]], layer="B.Cu"), True),
    ("hole over a track", "kicad_add_mounting_hole", {"x": 140.5, "y": 99.695, "drill": 1.0}, True),
    ("hole over a track unchecked", "kicad_add_mounting_hole", {"x": 140.5, "y": 99.695, "drill": 1.0,
                                                               "validate": False}, True),
]


class LiveEditor:
    """Xvfb and KiCad 10's PCB editor on a private copy of a demo board."""

    def __init__(self, folder, demo="ecc83", board="ecc83-pp.kicad_pcb"):
        self.root = tempfile.mkdtemp(prefix="live-", dir=folder)
        self.project = os.path.join(self.root, "project")
        shutil.copytree(os.path.join(KICAD10_DEMOS, demo), self.project)
        self.board = os.path.join(self.project, board)
        home, self.tmp = os.path.join(self.root, "home"), os.path.join(self.root, "tmp")
        config = os.path.join(home, ".config", "kicad", "10.0")
        os.makedirs(config)
        os.makedirs(self.tmp)
        seeds = {"kicad_common.json": '{"api":{"enable_server":true},"do_not_show_again":'
                                      '{"data_collection_prompt":true,"update_check_prompt":true}}',
                 "fp-lib-table": "(fp_lib_table\n  (version 7)\n)\n",
                 "sym-lib-table": "(sym_lib_table\n  (version 7)\n)\n",
                 "design-block-lib-table": "(design_block_lib_table\n  (version 7)\n)\n"}
        for name, text in seeds.items():
            with open(os.path.join(config, name), "w") as f:
                f.write(text)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("XDG_") and k not in ("KICAD_API_SOCKET", "KICAD_API_TOKEN", "WAYLAND_DISPLAY")}
        env.update(TMPDIR=self.tmp, HOME=home, TRELVO_KICAD10_HOME=home, LC_ALL="C.UTF-8")
        self.env = env
        self.log = os.path.join(self.root, "editor.log")
        self.socket = os.path.join(self.tmp, "kicad", "api.sock")
        self.start()

    def start(self):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["/usr/bin/Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24",
                                      "-nolisten", "tcp"], pass_fds=[w], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(w)
        display = os.read(r, 32).decode().strip()
        os.close(r)
        if not display:
            raise RuntimeError("Xvfb did not report its display")
        with open(self.log, "ab") as log:
            self.editor = subprocess.Popen([PCBNEW10, self.board], env=dict(self.env, DISPLAY=":" + display),
                                           stdout=log, stderr=log)

    def args(self):
        return {"filePath": self.board, "socketPath": "ipc://" + self.socket}

    def wait(self, server):
        deadline = time.time() + 180
        restarts = 8
        while time.time() < deadline:
            # A start that dies on a loaded machine is started once more.
            if self.editor.poll() is not None and restarts:
                restarts -= 1
                self.stop()
                shutil.rmtree(os.path.join(self.tmp, "kicad"), ignore_errors=True)
                for name in os.listdir(self.project):
                    if name.endswith(".lck"):
                        os.remove(os.path.join(self.project, name))
                self.start()
            if os.path.exists(self.socket):
                reply = post(server, "kicad_placement_state", dict(self.args(), source="live"))
                if reply.get("source") == "live-editor":
                    return reply
            time.sleep(0.5)
        with open(self.log, errors="replace") as f:
            raise RuntimeError("the PCB editor never served " + self.board + ":\n" + f.read()[-3000:])

    def stop(self):
        for p in (self.editor, self.xvfb):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()


def run_live(server, folder):
    rows = {}
    for name, verb, args, chain in LIVE_CALLS:
        editor = LiveEditor(folder)
        try:
            state = editor.wait(server)
            a = dict(args, **editor.args())
            if chain == "standard":
                a["expectedRevision"] = state["revision"]
            elif chain is True:
                a["expectedRevision"] = state["kicadRevision"]
            reply = post(server, verb, a)
            row = record(reply, editor.root)
            row["board"] = digest(editor.board)
            rows[name] = row
        finally:
            editor.stop()
    print(f"live: {len(rows)} calls", flush=True)
    return rows


def seeded_server(build, folder):
    home = os.path.join(folder, "home")
    os.makedirs(home, exist_ok=True)
    return Server(build, home, {"ZELK_TEST_HOOKS": "1", "ZELK_TEST_UUID_SEED": "20261214"})


def fab_rows(server, board, folder):
    rows = {}
    for name, verb, args, written in fab_calls(board):
        a = dict(args)
        a["pcbPath" if verb == "kicad_panelize" else "filePath"] = board
        row = record(post(server, verb, a), folder)
        base = os.path.join(os.path.dirname(board), "out")
        for w in written:
            path = os.path.join(base, w)
            files = sorted(os.listdir(path)) if os.path.isdir(path) else [""]
            for f in files:
                row["file " + os.path.join(w, f)] = digest(os.path.join(path, f))
        rows[name] = row
    return rows


def env_calls(project):
    """(name, verb, args) on one copy of a demo project folder; the order matters (creations, then reads)."""
    folder = os.path.dirname(project)
    board = project.replace(".kicad_pro", ".kicad_pcb")
    sch = project.replace(".kicad_pro", ".kicad_sch")
    parent = os.path.dirname(folder)
    rule = {"name": "HV", "netclassPair": ["HV", "Default"], "constraints": [{"type": "clearance", "min": 1}]}
    return [
        ("describe", "kicad_describe", {}),
        ("project info", "kicad_project_info", {"projectPath": folder}),
        ("project info by file", "kicad_project_info", {"projectPath": project}),
        ("project info no project", "kicad_project_info", {"projectPath": parent}),
        ("project info missing", "kicad_project_info", {"projectPath": os.path.join(folder, "nothing.kicad_pro")}),
        ("project create dry run", "kicad_project_create", {"parentDir": parent, "name": "made", "layers": 4, "dryRun": True}),
        ("project create", "kicad_project_create", {"parentDir": parent, "name": "made", "layers": 4, "title": "Made"}),
        ("project create again", "kicad_project_create", {"parentDir": parent, "name": "made"}),
        ("project create bad name", "kicad_project_create", {"parentDir": parent, "name": "a/b"}),
        ("project create bad layers", "kicad_project_create", {"parentDir": parent, "name": "odd", "layers": 3}),
        ("project rename dry run", "kicad_project_rename", {"projectPath": folder, "newName": "renamed", "dryRun": True}),
        ("project rename same", "kicad_project_rename", {"projectPath": folder, "newName": os.path.basename(project)[:-10]}),
        ("project rename bad", "kicad_project_rename", {"projectPath": folder, "newName": "a/b"}),
        ("custom rules read", "kicad_custom_rules", {"filePath": board}),
        ("custom rules add dry run", "kicad_custom_rules", {"filePath": board, "add": rule, "dryRun": True}),
        ("custom rules add", "kicad_custom_rules", {"filePath": board, "add": rule}),
        ("custom rules add again", "kicad_custom_rules", {"filePath": board, "add": rule}),
        ("custom rules bad type", "kicad_custom_rules",
         {"filePath": board, "add": {"name": "X", "constraints": [{"type": "nonsense", "min": 1}]}}),
        ("board rules", "kicad_board_rules", {"filePath": board}),
        ("simulate no analysis", "kicad_simulate", {"schPath": sch}),
        ("simulate bad analysis", "kicad_simulate", {"schPath": sch, "analysis": {"type": "bogus"}}),
        ("simulate bad card", "kicad_simulate", {"schPath": sch, "analysis": {"type": "tran", "step": "x"}}),
        ("simulate op", "kicad_simulate", {"schPath": sch, "analysis": {"type": "op"}}),
        ("simulate bad sweep", "kicad_simulate", {"schPath": sch, "analysis": {"type": "op"}, "sweep": {"start": 1}}),
        ("simulate digital tolerance", "kicad_simulate",
         {"schPath": sch, "analysis": {"type": "op"}, "monteCarlo": {"runs": 2, "tolerances": {"digital": 0.1}}}),
        ("simulate no probe", "kicad_simulate", {"schPath": sch, "analysis": {"type": "op"}, "probes": [{"net": "NOPE"}]}),
        ("netclasses no project", "kicad_netclasses", {"projectPath": os.path.join(parent, "none.kicad_pro")}),
        ("custom rules no project", "kicad_custom_rules", {"filePath": os.path.join(parent, "none.kicad_pcb")}),
        ("ipc api enable", "kicad_ipc_api", {"enable": True}),
        ("export spice", "kicad_export_spice", {"schPath": sch}),
        ("ipc api read", "kicad_ipc_api", {}),
        ("ipc api bad", "kicad_ipc_api", {"enable": "yes"}),
        ("upgrade diagnose", "kicad_upgrade", {"diagnoseOnly": True}),
        ("upgrade bad scope", "kicad_upgrade", {"scope": "everyone"}),
        ("upgrade bad version", "kicad_upgrade", {"version": "ten"}),
        ("upgrade", "kicad_upgrade", {}),
        ("upgrade forced", "kicad_upgrade", {"force": True}),
        ("upgrade forced bad scope", "kicad_upgrade", {"force": True, "scope": "everyone"}),
        ("upgrade unpinned", "kicad_upgrade", {"force": True, "version": "10.0.1"}),
        ("check for updates", "kicad_check_for_updates", {}),
        ("project create long title", "kicad_project_create", {"parentDir": parent, "name": "long", "title": "T" * 300000}),
        ("tool update bad action", "kicad_tool_update", {"action": "later"}),
    ]


def env_untimed(value):
    """The value without the clock: elapsed and measured seconds, and change times."""
    if isinstance(value, dict):
        return {k: env_untimed(v) for k, v in value.items()
                if k not in ("elapsedSec", "estimatedSec", "seconds", "changedAt")}
    if isinstance(value, list):
        return [env_untimed(v) for v in value]
    return value


def env_rows(build, folder):
    src = os.path.join(DEMOS, "pic_programmer")
    dst = os.path.join(folder, "projects", "pic_programmer")
    # The project as shipped: a local settings file or lock a KiCad left beside the demo is no part of it.
    shutil.copytree(src, dst, ignore=shutil.ignore_patterns("*.kicad_prl", "*.lck", "~*"))
    project = os.path.join(dst, "pic_programmer.kicad_pro")
    server = seeded_server(build, folder)
    rows = {}
    try:
        for name, verb, args in env_calls(project):
            reply = post(server, verb, args)
            row = record(env_untimed(without_times(reply)), folder)
            for written in ("pic_programmer.kicad_pcb", "pic_programmer.kicad_dru"):
                path = os.path.join(dst, written)
                if os.path.exists(path):
                    row["file " + written] = digest(path)
            rows[name] = row
    finally:
        server.stop()
    print(f"env: {len(rows)} calls", flush=True)
    return {"env pic_programmer": rows}


def over_boards(build, boards, folder, rows_of):
    """{board label: rows_of(server, board, folder)} from one seeded server."""
    server = seeded_server(build, folder)
    out = {}
    try:
        for label, board in boards:
            out[label] = rows_of(server, board, folder)
            print(f"{label}: {len(out[label])} calls", flush=True)
    finally:
        server.stop()
    return out


def fab_boards_in(folder):
    boards = []
    for root, rel in FAB_BOARDS:
        src = os.path.join(root, rel)
        label = ("10/" if root == DEMOS10 else "9/") + rel
        dst = os.path.join(folder, label.replace("/", "_").replace(".kicad_pcb", ""))
        shutil.copytree(os.path.dirname(src), dst)
        boards.append((label, os.path.join(dst, os.path.basename(rel))))
    return boards


def edit_rows(server, board, folder):
    return chained_rows(server, board, folder, calls_for)


def check_rows(server, board, folder):
    return chained_rows(server, board, folder, check_calls_for)


def chained_rows(server, board, folder, calls):
    reads, edits = calls(board)
    rows = {}
    revision = None
    standard = None
    for name, verb, args in reads:
        reply = post(server, verb, dict(args, filePath=board))
        if name == "snapshot" and isinstance(reply, dict):
            standard = reply.get("revision") if isinstance(reply.get("revision"), str) else None
        rows[name] = record(reply, folder)
    for name, verb, args, chain in edits:
        a = dict(args, filePath=board)
        if chain == "standard" and standard:
            a["expectedRevision"] = standard
        elif chain is True and revision:
            a["expectedRevision"] = revision
        reply = post(server, verb, a)
        if isinstance(reply, dict) and isinstance(reply.get("revision"), str):
            revision = reply["revision"]
        row = record(reply, folder)
        row["board"] = digest(board)
        rows[name] = row
    return rows


def record(reply, folder):
    text = normalized(reply, folder)
    row = {"sha256": hashlib.sha256(text.encode()).hexdigest(), "bytes": len(text)}
    if len(text) < KEEP_WHOLE:
        row["reply"] = json.loads(text)
    return row


def boards_in(folder, skip_4x, checks=False):
    boards = []
    if checks:
        for root, rel in CHECK_BOARDS:
            tag = "10" if root == DEMOS10 else "9"
            src = os.path.join(root, rel)
            sub = os.path.join(folder, tag + "-" + os.path.dirname(rel))
            shutil.copytree(os.path.dirname(src), sub)
            boards.append((f"KiCad {tag} {rel}", os.path.join(sub, os.path.basename(rel))))
        return boards
    for rel in BOARDS + ["vme-wren/vme-wren.kicad_pcb"]:
        src = os.path.join(DEMOS, rel)
        dst = os.path.join(folder, os.path.basename(rel))
        shutil.copyfile(src, dst)
        boards.append((rel, dst))
    if not skip_4x:
        big = os.path.join(folder, "vme-wren-4x.kicad_pcb")
        repeated_board(WREN, big, 4)
        boards.append(("vme-wren 4x", big))
    return boards


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["record", "compare"])
    p.add_argument("--build", default="build")
    p.add_argument("--out")
    p.add_argument("--against")
    p.add_argument("--skip-4x", action="store_true")
    p.add_argument("--calls", choices=["edits", "planners", "fab", "checks", "env"], default="edits")
    p.add_argument("--fab", action="store_true", help="the same as --calls fab")
    p.add_argument("--checks", action="store_true", help="the same as --calls checks")
    p.add_argument("--sheets", action="store_true", help="also run the sheet edits")
    p.add_argument("--sheets-only", action="store_true", help="run the sheet edits alone")
    p.add_argument("--live", action="store_true", help="also run the live table")
    p.add_argument("--only-live", action="store_true", help="the live table alone")
    a = p.parse_args()
    if a.fab:
        a.calls = "fab"
    if a.checks:
        a.calls = "checks"
    folder = tempfile.mkdtemp(prefix="trelvo-replies-")
    try:
        if a.calls == "env":
            got = env_rows(a.build, folder)
        elif a.calls == "planners":
            got = over_boards(a.build, planner_boards(folder), folder, planner_rows)
        elif a.calls == "checks":
            got = over_boards(a.build, boards_in(folder, a.skip_4x, True), folder, check_rows)
        elif a.calls == "fab":
            got = over_boards(a.build, fab_boards_in(folder), folder, fab_rows)
        else:
            boards = [] if a.sheets_only or a.only_live else boards_in(folder, a.skip_4x)
            got = over_boards(a.build, boards, folder, edit_rows)
            if a.sheets or a.sheets_only or a.live or a.only_live:
                server = seeded_server(a.build, os.path.join(folder, "extra-run"))
                try:
                    if a.sheets or a.sheets_only:
                        got["sheets"] = run_sheets(server, folder)
                    if a.live or a.only_live:
                        got["live ecc83"] = run_live(server, folder)
                finally:
                    server.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if a.mode == "record":
        with open(a.out, "w") as f:
            json.dump(got, f, indent=1, sort_keys=True)
        print("recorded", a.out)
        return
    if a.out:  # the replies of this build too, to read a difference whole
        with open(a.out, "w") as f:
            json.dump(got, f, indent=1, sort_keys=True)
    with open(a.against) as f:
        want = json.load(f)
    differ = 0
    for board, rows in want.items():
        if board not in got:
            continue
        for name, row in rows.items():
            now = got[board].get(name)
            files = {k: v for k, v in row.items() if k.startswith("file ")}
            if (now is None or now["sha256"] != row["sha256"] or now.get("board") != row.get("board")
                    or now.get("sheet") != row.get("sheet")
                    or any(now.get(k) != v for k, v in files.items())):
                differ += 1
                print(f"DIFFERS {board} / {name}")
                print("  recorded:", json.dumps(row.get("reply", row["sha256"]))[:1500])
                print("  now:     ", json.dumps((now or {}).get("reply", (now or {}).get("sha256")))[:1500])
    total = sum(len(r) for b, r in want.items() if b in got)
    print(f"{total - differ} of {total} calls answer byte for byte as recorded")
    sys.exit(1 if differ else 0)


if __name__ == "__main__":
    main()
