#!/usr/bin/env python3
"""Replies, revisions, snapshots and written bytes of one build, recorded so a
later build can be compared with them byte for byte.

Runs a fixed table of board reads and edits over HTTP on copies of demo boards
(vme-wren and its 4x copy included), on a server started with the test hooks
and a fixed UUID seed, so fresh UUIDs, files and revisions repeat. Each reply
is kept without its timing and with the copies' folder replaced by $DIR, as
its SHA-256 (and whole, when small); each edit also records the SHA-256 of
the board file after it.

Usage: bench/replies_before_after.py record [--build build] --out before.json [--skip-4x] [--calls edits|planners|fab|checks]
       bench/replies_before_after.py compare [--build build] --against before.json [--out after.json] [--skip-4x] [--calls edits|planners|fab|checks]
--fab is --calls fab: the fabrication and order verbs, on whole copies of demo
projects of KiCad 9 and 10 (the files they write are recorded by digest).
--checks is --calls checks: the board-check verbs (net lengths, free space, orientation,
silk designators, component classes, silkscreen prep) on KiCad 9's and 10's demos.
compare prints every call whose reply or written board differs and exits 1 when any does.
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
import sys
import tempfile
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
    ]
    return reads, edits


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
    p.add_argument("--calls", choices=["edits", "planners", "fab", "checks"], default="edits")
    p.add_argument("--fab", action="store_true", help="the same as --calls fab")
    p.add_argument("--checks", action="store_true", help="the same as --calls checks")
    a = p.parse_args()
    if a.fab:
        a.calls = "fab"
    if a.checks:
        a.calls = "checks"
    folder = tempfile.mkdtemp(prefix="trelvo-replies-")
    try:
        if a.calls == "planners":
            got = over_boards(a.build, planner_boards(folder), folder, planner_rows)
        elif a.calls == "checks":
            got = over_boards(a.build, boards_in(folder, a.skip_4x, True), folder, check_rows)
        elif a.calls == "fab":
            got = over_boards(a.build, fab_boards_in(folder), folder, fab_rows)
        else:
            got = over_boards(a.build, boards_in(folder, a.skip_4x), folder, edit_rows)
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
