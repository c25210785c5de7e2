#!/usr/bin/env python3
"""A DRC-gated edit the server has not checked before, and the same kind of
edit repeated, each against one kicad-cli 10 DRC of the same board with the
gate's own flags, measured in the same run on the same cores (the CPUs this
process may run on, printed first; the server and every kicad-cli it starts
inherit them; pin with taskset to compare runs):

  - kicad_silkscreen_prep on a closed copy of KiCad 10's multichannel demo:
    its first call (it counts KiCad's silkscreen findings, writes its own
    edits and moves the designators KiCad finds on pads, through the DRC
    gate), then the same call again on the board it left;
  - kicad_flip_footprint on KiCad 10's PCB editor (under Xvfb) holding a copy
    of pic_programmer: the first flip of a board the server has not checked,
    then a second flip on the revision the first left.

Each row is timed from sending the request to the last byte of the reply and
printed as a ratio to the median of the bare DRC runs of its board. Targets:
a first call at most 2x one DRC (its two checks side by side where the cores
allow), a repeated one at most 1.5x.

Usage: bench/first_gated_calls_vs_drc.py [--build build] [--rounds 3]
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
from edit_vs_kicad import home_env  # noqa: E402
from peer_runs import print_verdict, server_in_scratch  # noqa: E402
from replies_before_after import KICAD10_DEMOS, LiveEditor  # noqa: E402

CLI = "/var/cache/kicad-trelvo/bin/kicad-cli"
FIRST, REPEATED = 2.0, 1.5


def bare_drc(board, home):
    """Seconds of one kicad-cli DRC with the gate's own flags, in the server's KiCad home."""
    out = os.path.join(os.path.dirname(board), "bare-drc.json")
    args = [CLI, "pcb", "drc", "--format", "json", "--severity-all", "--all-track-errors"]
    if "(zone" in open(board, encoding="utf-8").read():
        args.append("--refill-zones")
    t0 = time.perf_counter()
    subprocess.run(args + ["--output", out, board], check=True, env=home_env(home),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t0


def demo_copy(work, demo, board):
    folder = tempfile.mkdtemp(prefix=demo + "-", dir=work)
    shutil.copytree(os.path.join(KICAD10_DEMOS, demo), os.path.join(folder, demo))
    return os.path.join(folder, demo, board)


def ratio_row(label, first, again, drc):
    f, a = statistics.median(first), statistics.median(again)
    print(f"{label}: first {f:.2f} s ({f / drc:.2f}x one DRC), repeated {a:.2f} s ({a / drc:.2f}x)")
    return f / drc <= FIRST and a / drc <= REPEATED


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    cpus = sorted(os.sched_getaffinity(0))
    print(f"cores: {len(cpus)} ({','.join(map(str, cpus))}), shared by the server and every kicad-cli")
    ok = True
    with server_in_scratch(a.build, "zelk-first-gated-") as (work, home, server):
        board = demo_copy(work, "multichannel", "multichannel_mixer.kicad_pcb")
        drc = statistics.median(bare_drc(board, home) for _ in range(a.rounds))
        print(f"one kicad-cli DRC of multichannel_mixer: {drc:.2f} s")
        first, again = [], []
        for _ in range(a.rounds):
            prep = demo_copy(work, "multichannel", "multichannel_mixer.kicad_pcb")
            first.append(server.timed("kicad_silkscreen_prep", {"filePath": prep}))
            again.append(server.timed("kicad_silkscreen_prep", {"filePath": prep}))
        ok = ratio_row("kicad_silkscreen_prep", first, again, drc) and ok

        board = demo_copy(work, "pic_programmer", "pic_programmer.kicad_pcb")
        drc = statistics.median(bare_drc(board, home) for _ in range(a.rounds))
        print(f"one kicad-cli DRC of pic_programmer: {drc:.2f} s")
        first, again = [], []
        for _ in range(a.rounds):
            editor = LiveEditor(work, demo="pic_programmer", board="pic_programmer.kicad_pcb")
            try:
                state = editor.wait(server)
                call = dict(editor.args(), ref="R10")
                first.append(server.timed("kicad_flip_footprint", dict(call, expectedRevision=state["kicadRevision"])))
                state = editor.wait(server)
                again.append(server.timed("kicad_flip_footprint", dict(call, expectedRevision=state["kicadRevision"])))
            finally:
                editor.stop()
        ok = ratio_row("kicad_flip_footprint (live)", first, again, drc) and ok
    print_verdict(ok)


if __name__ == "__main__":
    main()
