#!/usr/bin/env python3
"""Replies, revisions, snapshots and written bytes of one build, recorded so a
later build can be compared with them byte for byte.

Runs a fixed table of board reads and edits over HTTP on copies of demo boards
(vme-wren and its 4x copy included), on a server started with the test hooks
and a fixed UUID seed, so fresh UUIDs, files and revisions repeat. Each reply
is kept without its timing and with the copies' folder replaced by $DIR, as
its SHA-256 (and whole, when small); each edit also records the SHA-256 of
the board file after it.

With --live, a KiCad 10 PCB editor under Xvfb opens a copy of a demo board
and a table of live flips, moves and edits runs against it as well (each call
on a fresh editor start, so the revisions repeat).

Usage: bench/replies_before_after.py record [--build build] --out before.json [--skip-4x] [--live]
       bench/replies_before_after.py compare [--build build] --against before.json [--skip-4x] [--live]
compare prints every call whose reply or written board differs and exits 1 when any does.
"""
import argparse
import hashlib
import json
import os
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
BOARDS = ["ecc83/ecc83-pp.kicad_pcb", "pic_programmer/pic_programmer.kicad_pcb",
          "video/video.kicad_pcb", "kit-dev-coldfire-xilinx_5213/kit-dev-coldfire-xilinx_5213.kicad_pcb"]
KEEP_WHOLE = 200_000  # replies shorter than this are kept whole, for a readable difference


def post(server, verb, args):
    body = json.dumps({"command": verb, "args": args}).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{server.port}/command", data=body,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=900) as r:
        return json.loads(r.read())


def normalized(reply, folder):
    if isinstance(reply, dict):
        reply.pop("elapsedMs", None)
    return json.dumps(reply, sort_keys=True).replace(folder, "$DIR")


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


KICAD10_DEMOS = "/var/cache/kicad-trelvo/kicad10-root/usr/share/kicad/demos"
PCBNEW10 = "/var/cache/kicad-trelvo/bin/pcbnew"

# Live calls: (name, verb, args, chain) as above; each row starts from the
# board as the demo has it, and the chained revision is the live one read first.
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


def run(build, boards, folder, live=False):
    home = os.path.join(folder, "home")
    os.makedirs(home, exist_ok=True)
    server = Server(build, home, {"ZELK_TEST_HOOKS": "1", "ZELK_TEST_UUID_SEED": "20261214"})
    out = {}
    try:
        for label, board in boards:
            reads, edits = calls_for(board)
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
            out[label] = rows
            print(f"{label}: {len(rows)} calls", flush=True)
        if live:
            out["live ecc83"] = run_live(server, folder)
    finally:
        server.stop()
    return out


def record(reply, folder):
    text = normalized(reply, folder)
    row = {"sha256": hashlib.sha256(text.encode()).hexdigest(), "bytes": len(text)}
    if len(text) < KEEP_WHOLE:
        row["reply"] = json.loads(text)
    return row


def boards_in(folder, skip_4x):
    boards = []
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
    p.add_argument("--live", action="store_true")
    p.add_argument("--only-live", action="store_true", help="the live table alone")
    a = p.parse_args()
    folder = tempfile.mkdtemp(prefix="trelvo-replies-")
    try:
        boards = [] if a.only_live else boards_in(folder, a.skip_4x)
        got = run(a.build, boards, folder, a.live or a.only_live)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if a.mode == "record":
        with open(a.out, "w") as f:
            json.dump(got, f, indent=1, sort_keys=True)
        print("recorded", a.out)
        return
    with open(a.against) as f:
        want = json.load(f)
    differ = 0
    for board, rows in want.items():
        if board not in got:
            continue
        for name, row in rows.items():
            now = got[board].get(name)
            if now is None or now["sha256"] != row["sha256"] or now.get("board") != row.get("board"):
                differ += 1
                print(f"DIFFERS {board} / {name}")
                print("  recorded:", json.dumps(row.get("reply", row["sha256"]))[:1500])
                print("  now:     ", json.dumps((now or {}).get("reply", (now or {}).get("sha256")))[:1500])
    total = sum(len(r) for b, r in want.items() if b in got)
    print(f"{total - differ} of {total} calls answer byte for byte as recorded")
    sys.exit(1 if differ else 0)


if __name__ == "__main__":
    main()
