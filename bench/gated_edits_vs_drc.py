#!/usr/bin/env python3
"""Edits that KiCad's DRC gates, each against one kicad-cli 10 DRC of the same
board, measured in the same run on the same cores: kicad_silkscreen_prep on a
closed copy of ecc83-pp, and kicad_modify_track, kicad_flip_footprint and
kicad_route_net on KiCad 10's PCB editor (under Xvfb) holding another copy.

Each live edit is timed as an agent calls it: a dry run, then the edit on the
same revision, whose "before" check the dry run has already made (the server
keeps the DRC of an unchanged revision). The prep runs twice on one copy: the
first edits the board, the second finds it ready. Prints each time as a ratio
to the median of the bare DRC runs (target: the edit, and the second prep,
within 1.5x of one DRC).

Usage: bench/gated_edits_vs_drc.py [--build build] [--rounds 3]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_runs import print_verdict, server_in_scratch  # noqa: E402
from replies_before_after import KICAD10_DEMOS, LiveEditor  # noqa: E402

CLI = "/var/cache/kicad-trelvo/bin/kicad-cli"
# A B.Cu track of ecc83-pp (as in the replies table) and a net two pads share.
TRACK = "1d6285fd-2d49-4956-932f-458079ff628a"
ROUTE = {"net": "Net-(U1A-K)", "points": ["R1.2", "C2.2"], "width": 0.4}
LIVE = [("kicad_modify_track", {"itemIds": [TRACK], "width": 0.9}),
        ("kicad_flip_footprint", {"ref": "R1"}),
        ("kicad_route_net", ROUTE)]
TARGET = 1.5


def bare_drc(board, folder):
    """Seconds of one kicad-cli DRC with the gate's own flags."""
    out = os.path.join(folder, "drc.json")
    args = [CLI, "pcb", "drc", "--format", "json", "--severity-all", "--all-track-errors"]
    if "(zone" in open(board, encoding="utf-8").read():
        args.append("--refill-zones")
    t0 = time.perf_counter()
    subprocess.run(args + ["--output", out, board], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t0


def closed_copy(work, name):
    folder = tempfile.mkdtemp(prefix=name + "-", dir=work)
    project = os.path.join(folder, "ecc83")
    shutil.copytree(os.path.join(KICAD10_DEMOS, "ecc83"), project)
    return os.path.join(project, "ecc83-pp.kicad_pcb")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    with server_in_scratch(a.build, "zelk-gated-bench-") as (work, home, server):
        board = closed_copy(work, "drc")
        drc = statistics.median(bare_drc(board, os.path.dirname(board)) for _ in range(a.rounds))
        print(f"one kicad-cli DRC of ecc83-pp: {drc:.2f} s")
        rows = []
        # The first prep of a board edits it (two checks of two texts); a second
        # one finds it ready and checks it once.
        first, again = [], []
        for _ in range(a.rounds):
            prep_board = closed_copy(work, "prep")
            first.append(server.timed("kicad_silkscreen_prep", {"filePath": prep_board}))
            again.append(server.timed("kicad_silkscreen_prep", {"filePath": prep_board}))
        rows.append(("kicad_silkscreen_prep", statistics.median(first), statistics.median(again)))
        for verb, args in LIVE:
            dry_runs, edits = [], []
            for _ in range(a.rounds):
                editor = LiveEditor(work)
                try:
                    state = editor.wait(server)
                    call = dict(args, **editor.args(), expectedRevision=state["kicadRevision"])
                    dry_runs.append(server.timed(verb, dict(call, dryRun=True)))
                    edits.append(server.timed(verb, call))
                finally:
                    editor.stop()
            rows.append((verb, statistics.median(dry_runs), statistics.median(edits)))
        ok = True
        for verb, dry, edit in rows:
            first = "first prep" if verb == "kicad_silkscreen_prep" else "dry run"
            then = "prep again" if verb == "kicad_silkscreen_prep" else "edit"
            print(f"{verb}: {first} {dry:.2f} s ({dry / drc:.2f}x), {then} {edit:.2f} s ({edit / drc:.2f}x one DRC)")
            ok = ok and edit / drc <= TARGET
        print_verdict(ok)


if __name__ == "__main__":
    main()
