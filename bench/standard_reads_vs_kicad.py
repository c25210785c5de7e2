#!/usr/bin/env python3
"""The standard family's board reads over HTTP against KiCad 10's own load of
the same board, in one run on one machine.

For the largest demo board (vme-wren, 70 MB), interleaved, median of --runs:
  - `kicad-cli pcb export pos` (KiCad 10 through the shim, a fresh process);
  - kicad_board_summary, kicad_net_connections, kicad_read_board (all
    seven sections), kicad_placement_state and kicad_pour_state with source
    "file" (after one untimed read: a running server's heap is warm) over
    HTTP on the real server (build/kicad-trelvo/kicad-trelvo, a free
    loopback port, HOME in a temporary folder).
Prints each median and the ratio kicad-cli / verb (how many times faster the
read is than KiCad's load).

Usage: bench/standard_reads_vs_kicad.py [--build build] [--runs 3] [--board path]
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from edit_vs_kicad import Server, kicad_load, WREN  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--board", default=WREN)
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="std-reads-bench-")
    try:
        board = os.path.join(tmp, os.path.basename(a.board))
        shutil.copy(a.board, board)
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        server = Server(a.build, home)
        try:
            verbs = {"kicad_board_summary": {"filePath": board, "source": "file"},
                     "kicad_net_connections": {"filePath": board, "source": "file", "limit": 4000},
                     "kicad_read_board": {"filePath": board, "source": "file"},
                     "kicad_placement_state": {"filePath": board},
                     "kicad_pour_state": {"filePath": board, "source": "file"}}
            server.timed("kicad_board_summary", verbs["kicad_board_summary"])  # a running server's heap is warm
            times = {"kicad-cli": []}
            times.update({v: [] for v in verbs})
            for _ in range(a.runs):
                times["kicad-cli"].append(kicad_load(board, tmp)[0])
                for verb, args in verbs.items():
                    times[verb].append(server.timed(verb, args))
        finally:
            server.stop()
        cli = statistics.median(times["kicad-cli"])
        size = os.path.getsize(board) / (1024 * 1024)
        print(f"board {os.path.basename(board)} ({size:.1f} MB), median of {a.runs}")
        print(f"kicad-cli pcb export pos: {cli:.3f} s")
        for verb in verbs:
            t = statistics.median(times[verb])
            print(f"{verb}: {t:.3f} s, {cli / t:.1f}x faster than kicad-cli's load")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
