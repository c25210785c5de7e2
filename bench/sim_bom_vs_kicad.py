#!/usr/bin/env python3
"""kicad_simulate and kicad_bom over HTTP against the kicad-cli runs they wrap.

In one run, interleaved (median of --runs), on private copies of KiCad 10's
demos (the same HOME for the server and the peers):
  - simulate: KiCad 10's `kicad-cli sch export netlist --format spice` of
    simulation/rectifier followed by `ngspice -b` on that netlist, against
    kicad_simulate of the sheet: once right after the sheet changed (nothing
    kept from an earlier call) and once on the same files again;
  - bom: `kicad-cli sch export bom` of ecc83, against kicad_bom of its board
    (the schematic's parts, CSVs written): the first call after the sheet
    changed and the second call on the same files.
Each row prints both absolute times and ours as a multiple of the peer's
speed (peer seconds / our seconds; above 1 is faster).

Targets: kicad_simulate at least 1x the export plus ngspice -b; kicad_bom on
the second call at least 1.5x kicad-cli's BOM export.

--off PIECE adds a server of the same build with that speed piece switched
off (TRELVO_MACHINERY_OFF, early_export for kicad_simulate), timed on the
changed sheet in the same runs, for an A/B figure.

Usage: bench/sim_bom_vs_kicad.py [--build build] [--runs 5] [--off PIECE]...
Pin the whole run to two cores for figures that compare: taskset -c 12,13.
"""
import argparse
import atexit
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from edit_vs_kicad import CLI, Server, home_env  # noqa: E402
from peer_runs import print_verdict, server_in_scratch  # noqa: E402

DEMOS = "/var/cache/kicad-trelvo/kicad10-root/usr/share/kicad/demos"


def wall(argv, home, cwd=None):
    t0 = time.perf_counter()
    run = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         env=home_env(home), cwd=cwd, text=True)
    took = time.perf_counter() - t0
    if run.returncode != 0:
        raise RuntimeError(f"{argv[:4]} failed ({run.returncode}): {run.stderr[-400:]}")
    return took


def touch_sheet(sheet):
    # A byte more: every digest of the design's files changes, KiCad reads it alike.
    with open(sheet, "a", encoding="utf-8") as f:
        f.write("\n")


def row(label, peer_label, peer, ours):
    print(f"{label:<34} ours {ours:6.2f} s   {peer_label} {peer:6.2f} s   {peer / ours:5.2f}x")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--off", action="append", default=[], help="a server with this speed piece off, beside the build's")
    a = p.parse_args()
    with server_in_scratch(a.build, "zelk-simbom-bench-") as (work, home, server):
        rect = shutil.copytree(os.path.join(DEMOS, "simulation", "rectifier"), os.path.join(work, "rectifier"))
        ecc = shutil.copytree(os.path.join(DEMOS, "ecc83"), os.path.join(work, "ecc83"))
        sch = os.path.join(rect, "rectifier.kicad_sch")
        cir = os.path.join(work, "peer.cir")
        raw = os.path.join(work, "peer.raw")  # with a raw file, batch mode runs the analyses and keeps every vector
        bom_sch = os.path.join(ecc, "ecc83-pp.kicad_sch")
        pcb = os.path.join(ecc, "ecc83-pp.kicad_pcb")
        sim_args = {"schPath": sch, "outputDir": os.path.join(work, "sim_out")}
        bom_args = {"filePath": pcb, "source": "file", "outputDir": os.path.join(work, "bom_out")}
        server.timed("kicad_simulate", sim_args)  # a warm server, as an agent's is
        offs = [(piece, Server(a.build, home, {"TRELVO_MACHINERY_OFF": piece})) for piece in a.off]
        for _, off in offs:
            atexit.register(off.stop)  # however the run ends
            off.timed("kicad_simulate", sim_args)
        rows = {k: [] for k in ("export", "ngspice", "sim_changed", "sim_same", "bom_cli", "bom_changed", "bom_same")}
        rows.update({f"off {piece}": [] for piece, _ in offs})
        for _ in range(a.runs):
            rows["export"].append(wall([CLI, "sch", "export", "netlist", "--format", "spice", "-o", cir, sch], home))
            rows["ngspice"].append(wall(["ngspice", "-b", "-r", raw, cir], home, cwd=rect))
            touch_sheet(sch)
            rows["sim_changed"].append(server.timed("kicad_simulate", sim_args))
            rows["sim_same"].append(server.timed("kicad_simulate", sim_args))
            for piece, off in offs:
                touch_sheet(sch)
                rows[f"off {piece}"].append(off.timed("kicad_simulate", sim_args))

            rows["bom_cli"].append(wall([CLI, "sch", "export", "bom", "-o", os.path.join(work, "peer-bom.csv"),
                                         bom_sch], home))
            touch_sheet(bom_sch)
            rows["bom_changed"].append(server.timed("kicad_bom", bom_args))
            rows["bom_same"].append(server.timed("kicad_bom", bom_args))
        med = {k: statistics.median(v) for k, v in rows.items()}
        peer_sim = statistics.median([e + n for e, n in zip(rows["export"], rows["ngspice"])])
        print(f"median of {a.runs}, interleaved; kicad-cli export {med['export']:.2f} s + ngspice -b "
              f"{med['ngspice']:.2f} s")
        row("kicad_simulate, sheet changed", "export+ngspice", peer_sim, med["sim_changed"])
        row("kicad_simulate, same files", "export+ngspice", peer_sim, med["sim_same"])
        for piece, off in offs:
            row(f"kicad_simulate changed, {piece} off", "export+ngspice", peer_sim, med[f"off {piece}"])
        row("kicad_bom, sheet changed", "kicad-cli bom", med["bom_cli"], med["bom_changed"])
        row("kicad_bom, second call", "kicad-cli bom", med["bom_cli"], med["bom_same"])
        ok = peer_sim / med["sim_same"] >= 1.0 and peer_sim / med["sim_changed"] >= 1.0 and \
            med["bom_cli"] / med["bom_same"] >= 1.5
        print_verdict(ok)


if __name__ == "__main__":
    main()
