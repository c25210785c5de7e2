#!/usr/bin/env python3
"""The verbs that wrap a kicad-cli (or ngspice) run, each against the very run
it wraps, on a changed input, run by run.

Every round, on private copies of KiCad 10's demos (the same HOME for the
server and the peers), the peer runs and then our verb, after a byte more
in the input (every digest of the design changes; KiCad reads it alike):
  - simulate: `kicad-cli sch export netlist --format spice` of
    simulation/rectifier, then `ngspice -b` of that netlist, against
    kicad_simulate of the changed sheet;
  - bom: `kicad-cli sch export bom` of ecc83-pp against kicad_bom of its
    board (the schematic's parts, CSVs written), first call after a change;
  - bomnet: the same kicad_bom against the run it wraps, `kicad-cli sch
    export netlist --format kicadxml` of that sheet;
  - drc: `kicad-cli pcb drc` of complex_hierarchy with the gate's flags
    (--format json --severity-all --all-track-errors) against kicad_run_drc
    of the changed board;
  - erc: `kicad-cli sch erc` of ecc83-pp against kicad_sch_move of a part of
    the same sheet (read, edit, write with its .bak, one ERC: the ERC before
    is the previous edit's after), always a step further.
The peer runs first in odd rounds, ours in even ones (a run right after
another of its kind is faster). Each round prints both times and the ratio
(peer seconds / ours; above 1 is faster); the summary gives each verb's
worst, median and best ratio.

Target: every ratio's median at least 1.0.

--cores pins this script, the server and every peer to the same CPUs (the
default 12,13); --only runs some rows.

Usage: bench/wrapped_verbs_vs_kicad.py [--build build] [--runs 5] [--cores 12,13] [--only sim,bom,bomnet,drc,erc]
"""
import argparse
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from edit_vs_kicad import CLI  # noqa: E402
from peer_runs import print_verdict, ratio_summary, server_in_scratch  # noqa: E402
from sim_bom_vs_kicad import DEMOS, touch_sheet, wall  # noqa: E402

ROWS = ("sim", "bom", "bomnet", "drc", "erc")


def cores_arg(text):
    return sorted({int(c) for c in text.split(",") if c.strip()})


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--cores", type=cores_arg, default=[12, 13])
    p.add_argument("--only", default=",".join(ROWS))
    a = p.parse_args()
    rows = [r for r in a.only.split(",") if r]
    if bad := [r for r in rows if r not in ROWS]:
        raise SystemExit(f"--only takes {', '.join(ROWS)}, not {', '.join(bad)}")
    # Children inherit it: the server, its kicad-cli and ngspice runs, the peers.
    os.sched_setaffinity(0, a.cores)
    with server_in_scratch(a.build, "zelk-wrapped-bench-") as (work, home, server):
        rect = shutil.copytree(os.path.join(DEMOS, "simulation", "rectifier"), os.path.join(work, "rectifier"))
        ecc = shutil.copytree(os.path.join(DEMOS, "ecc83"), os.path.join(work, "ecc83"))
        # A copy of its own: the bom row changes its sheet every round.
        ecc_erc = shutil.copytree(os.path.join(DEMOS, "ecc83"), os.path.join(work, "ecc83-erc"))
        hier = shutil.copytree(os.path.join(DEMOS, "complex_hierarchy"), os.path.join(work, "complex_hierarchy"))
        sim_sch = os.path.join(rect, "rectifier.kicad_sch")
        ecc_sch = os.path.join(ecc, "ecc83-pp.kicad_sch")
        ecc_pcb = os.path.join(ecc, "ecc83-pp.kicad_pcb")
        hier_pcb = os.path.join(hier, "complex_hierarchy.kicad_pcb")
        cir, raw = os.path.join(work, "peer.cir"), os.path.join(work, "peer.raw")
        sim_args = {"schPath": sim_sch, "outputDir": os.path.join(work, "sim_out")}
        bom_args = {"filePath": ecc_pcb, "source": "file", "outputDir": os.path.join(work, "bom_out")}
        drc_args = {"filePath": hier_pcb}
        erc_sch = os.path.join(ecc_erc, "ecc83-pp.kicad_sch")
        # One way only: a sheet seen before would find both its ERC runs kept.
        move = {"filePath": erc_sch, "reference": "C1", "by": [1.27, 0]}
        drc_flags = ["pcb", "drc", "--format", "json", "--severity-all", "--all-track-errors",
                     "--output", os.path.join(work, "peer-drc.json")]
        erc_flags = ["sch", "erc", "--format", "json", "--severity-all", "--output", os.path.join(work, "peer-erc.json")]

        # A warm server, as an agent's is; the first edit takes its ERC before.
        for r, verb, args in (("sim", "kicad_simulate", sim_args), ("bom", "kicad_bom", bom_args),
                              ("bomnet", "kicad_bom", bom_args),
                              ("drc", "kicad_run_drc", drc_args), ("erc", "kicad_sch_move", move)):
            if r in rows:
                server.timed(verb, args)

        def turn_about(first, peer, ours):
            # Ours always on a changed input; which side runs first alternates
            # run by run, so neither always follows the other.
            if first:
                p = peer()
                return p, ours()
            o = ours()
            return peer(), o

        def changed(path, verb, args):
            def call():
                touch_sheet(path)
                return server.timed(verb, args)
            return call

        def sim(first):
            def peer():
                took = wall([CLI, "sch", "export", "netlist", "--format", "spice", "-o", cir, sim_sch], home)
                return took + wall(["ngspice", "-b", "-r", raw, cir], home, cwd=rect)
            return turn_about(first, peer, changed(sim_sch, "kicad_simulate", sim_args))

        def bom(first):
            return turn_about(first, lambda: wall([CLI, "sch", "export", "bom", "-o", os.path.join(work, "peer-bom.csv"),
                                                   ecc_sch], home), changed(ecc_sch, "kicad_bom", bom_args))

        def bomnet(first):
            return turn_about(first, lambda: wall([CLI, "sch", "export", "netlist", "--format", "kicadxml", "-o",
                                                   os.path.join(work, "peer.xml"), ecc_sch], home),
                              changed(ecc_sch, "kicad_bom", bom_args))

        def drc(first):
            return turn_about(first, lambda: wall([CLI] + drc_flags + [hier_pcb], home),
                              changed(hier_pcb, "kicad_run_drc", drc_args))

        def erc(first):
            return turn_about(first, lambda: wall([CLI] + erc_flags + [erc_sch], home),
                              lambda: server.timed("kicad_sch_move", move))

        runs = {"sim": sim, "bom": bom, "bomnet": bomnet, "drc": drc, "erc": erc}
        names = {"sim": "kicad_simulate, sheet changed", "bom": "kicad_bom, sheet changed",
                 "bomnet": "kicad_bom against its netlist run",
                 "drc": "kicad_run_drc complex_hierarchy", "erc": "kicad_sch_move with its ERC"}
        peers = {"sim": "export+ngspice", "bom": "sch export bom", "bomnet": "sch export netlist", "drc": "pcb drc", "erc": "sch erc"}
        print(f"pinned to CPUs {','.join(map(str, a.cores))}; {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}")
        ratios = {r: [] for r in rows}
        for i in range(a.runs):
            for r in rows:
                peer, ours = runs[r](i % 2 == 0)
                ratios[r].append(peer / ours)
                print(f"run {i + 1} {names[r]:<34} ours {ours:6.3f} s   {peers[r]} {peer:6.3f} s   {peer / ours:5.2f}x",
                      flush=True)
        ok = True
        for r in rows:
            ok = ratio_summary(f"{names[r]:<34}", ratios[r], 1.0) and ok
        print(f"load after: {os.getloadavg()[0]:.1f}")
        print_verdict(ok)


if __name__ == "__main__":
    t0 = time.perf_counter()
    main()
    print(f"{time.perf_counter() - t0:.0f} s in all")
