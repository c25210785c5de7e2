#!/usr/bin/env python3
"""kicad_export_fab_package and kicad_panelize over HTTP against the kicad-cli
runs they wrap, run one after the other.

In one run, interleaved (median of --runs), on private copies of KiCad 10's
demos (the same HOME for the server and the peers):
  - fab package of --board: KiCad 10's `pcb export gerbers`, `pcb export
    drill` (Excellon, separate PTH/NPTH, Gerber X2 maps) and `pcb export pos`
    one after the other, against kicad_export_fab_package into a fresh folder;
  - panel of --panel-board: `pcb drc --refill-zones` of a 2 x 2 panel and of
    the board one after the other, against kicad_panelize 2 x 2 (it writes the
    panel, then runs both DRCs).
Each row prints both absolute times and ours as a multiple of the peer's
speed (peer seconds / our seconds; above 1 is faster). Target: at least 1x.

Usage: bench/fab_panel_vs_kicad.py [--build build] [--runs 3] [--board pic_programmer] [--panel-board ecc83]
Pin the whole run to two cores for figures that compare: taskset -c 12,13.
"""
import argparse
import os
import shutil
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from edit_vs_kicad import CLI  # noqa: E402
from peer_runs import print_verdict, server_in_scratch  # noqa: E402
from sim_bom_vs_kicad import DEMOS, row, wall  # noqa: E402


def demo_board(work, name):
    folder = shutil.copytree(os.path.join(DEMOS, name), os.path.join(work, name))
    boards = sorted(f for f in os.listdir(folder) if f.endswith(".kicad_pcb"))
    return os.path.join(folder, boards[0])


def fab_peer(board, out, home):
    os.makedirs(out)
    took = wall([CLI, "pcb", "export", "gerbers", "--output", out + "/", board], home)
    took += wall([CLI, "pcb", "export", "drill", "--output", out + "/", "--format", "excellon",
                  "--excellon-separate-th", "--generate-map", "--map-format", "gerberx2", board], home)
    took += wall([CLI, "pcb", "export", "pos", "--output", os.path.join(out, "pos.csv"), "--side", "both",
                  "--format", "csv", "--units", "mm", "--exclude-dnp", board], home)
    return took


def drc_peer(panel, board, out, home):
    took = 0.0
    for n, pcb in enumerate((panel, board)):
        took += wall([CLI, "pcb", "drc", "--refill-zones", "--format", "json", "--severity-all", "--all-track-errors",
                      "--output", os.path.join(out, f"drc{n}.json"), pcb], home)
    return took


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--board", default="pic_programmer")
    p.add_argument("--panel-board", default="ecc83")
    a = p.parse_args()
    with server_in_scratch(a.build, "zelk-fabpanel-bench-") as (work, home, server):
        board = demo_board(work, a.board)
        panel_board = demo_board(work, a.panel_board)
        server.timed("kicad_export_fab_package", {"filePath": board, "outputDir": os.path.join(work, "warm")})
        warm_panel = os.path.join(work, "warm-panel.kicad_pcb")
        server.timed("kicad_panelize", {"pcbPath": panel_board, "panelPath": warm_panel, "cols": 2, "rows": 2})
        rows = {k: [] for k in ("fab_cli", "fab", "panel_cli", "panel")}
        for n in range(a.runs):
            rows["fab_cli"].append(fab_peer(board, os.path.join(work, f"peer-fab{n}"), home))
            rows["fab"].append(server.timed("kicad_export_fab_package",
                                            {"filePath": board, "outputDir": os.path.join(work, f"fab{n}")}))
            rows["panel_cli"].append(drc_peer(warm_panel, panel_board, work, home))
            rows["panel"].append(server.timed("kicad_panelize", {
                "pcbPath": panel_board, "panelPath": os.path.join(work, f"panel{n}.kicad_pcb"), "cols": 2, "rows": 2}))
        med = {k: statistics.median(v) for k, v in rows.items()}
        print(f"median of {a.runs}, interleaved; fab package of {a.board}, 2 x 2 panel of {a.panel_board}")
        row("kicad_export_fab_package", "gerbers+drill+pos", med["fab_cli"], med["fab"])
        row("kicad_panelize 2x2 (both DRCs)", "two DRCs", med["panel_cli"], med["panel"])
        ok = med["fab_cli"] / med["fab"] >= 1.0 and med["panel_cli"] / med["panel"] >= 1.0
        print_verdict(ok)


if __name__ == "__main__":
    main()
