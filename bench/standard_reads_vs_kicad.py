#!/usr/bin/env python3
"""The board reads over HTTP against KiCad 10's own load of the same board, in
one run on one machine.

For the largest demo board (vme-wren, 66 MB) and a copy of it with its items
repeated four times, interleaved, median of --runs:
  - `kicad-cli pcb export pos` (KiCad 10 through the shim, a fresh process);
  - kicad_board_summary, kicad_read_board (all seven sections),
    kicad_placement_state, kicad_pour_state, kicad_net_connections,
    kicad_list_nets and kicad_component_data with
    source "file" over HTTP on the real server (build/kicad-trelvo/kicad-trelvo,
    a free loopback port, HOME in a temporary folder), each server after one
    untimed read of every verb. A read is timed from the request to the last
    byte of its reply; the reply is then parsed and must say success.
Each read is timed twice in a row: "in turn" as it comes after kicad-cli's
run or the other server's read, and "again" at once after it (both replies
are parsed after the second: Python takes seconds over the 4x copy's largest,
which would leave the server idle between them). A server that
has been idle 7 to 8 s (the server's kHeapIdleBeforeTrim and
kHeapLongestIdleBeforeTrim) has given its spare heap back, so on the 4x copy,
where the other server's read and Python's parse of its reply take longer than
that, a read "in turn" starts by faulting its working memory in afresh;
"again" is a running server's pace.
With --before, a second build's server answers the same reads in the same run
(before/after), each call beside the first build's.
After each run the floor, a read and parse of the same text with nothing
around it (bench/edit_floor's dry road, when built), is timed too.
Prints each median, its ratio to the floor, the ratio kicad-cli / read (targets: at least 30x on
vme-wren, 15x on the 4x copy) and the time per MB on the 4x copy against
vme-wren's. Then each call's median wall time beside the server's CPU time
over the call (utime and stime of its process, every thread), which the rest
of the machine moves far less than the wall time.

--off PIECE adds a server of the same build with that speed piece off
(TRELVO_MACHINERY_OFF), for an A/B run, and --with NAME=VALUE one with that in
its environment; --no-cli leaves kicad-cli out, --no-cli-4x out of the 4x
copy's runs (its time per MB needs no peer). kicad-cli
runs with the servers' HOME, so both sides see the same library tables. Pin the
run to two cores for figures that compare: taskset -c 12,13.

Usage: bench/standard_reads_vs_kicad.py [--build build] [--before other-build] [--runs 3]
                                        [--board path] [--skip-4x] [--off PIECE]... [--with NAME=VALUE]... [--no-cli] [--no-cli-4x]
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from edit_vs_kicad import (CLI, MB, Server, WREN, edit_floor, env_setting, kicad_load,  # noqa: E402
                           must_succeed, repeated_board, server_builds)

TARGETS = {"vme-wren": 30, "4x copy": 15}
PACES = ("in turn", "again")


def reads_of(board):
    return {"kicad_board_summary": {"filePath": board, "source": "file"},
            "kicad_read_board": {"filePath": board, "source": "file"},
            "kicad_placement_state": {"filePath": board},
            "kicad_pour_state": {"filePath": board, "source": "file"},
            "kicad_net_connections": {"filePath": board, "source": "file", "limit": 4000},
            "kicad_list_nets": {"filePath": board, "source": "file"},
            "kicad_component_data": {"filePath": board, "source": "file"}}


def print_cpu(label, servers, verbs, times):
    """The server's CPU seconds per call beside its wall time (medians, and the
    CPU's spread over the runs): CPU swings far less than wall time with what
    else the machine runs, so a change between builds that shows in both is real.
    With a second server, each row's ratio to the first: of the medians, and
    the median of each run's own ratio, whose two calls ran moments apart, so
    a slow spell of the machine falls on both."""
    print(f"{label}: wall and server CPU per call, medians (CPU lowest-highest of the runs)")
    first = next(iter(servers))
    for verb in verbs:
        for pace in PACES:
            for name in servers:
                wall, cpu = times[(name, verb, pace)], times[("cpu", name, verb, pace)]
                w, c = statistics.median(wall), statistics.median(cpu)
                vs = ""
                if name != first:
                    w0 = statistics.median(times[(first, verb, pace)])
                    c0 = statistics.median(times[("cpu", first, verb, pace)])
                    paired = statistics.median(a / b for a, b in zip(times[(first, verb, pace)], wall) if b)
                    vs = (f"; {first} {w0 / w - 1:+.0%} wall, {c0 / c - 1:+.0%} CPU against it, "
                          f"{paired - 1:+.0%} wall run by run" if w and c else "")
                print(f"  {name:16s} {verb:24s} {pace:7s} wall {w:.3f} s, CPU {c:.3f} s "
                      f"({min(cpu):.2f}-{max(cpu):.2f}){vs}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--before", help="another build folder, measured in the same run")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--board", default=WREN)
    ap.add_argument("--skip-4x", action="store_true")
    ap.add_argument("--off", action="append", help="a server with this speed piece off, beside the build's")
    ap.add_argument("--no-cli", action="store_true")
    ap.add_argument("--no-cli-4x", action="store_true", help="kicad-cli on vme-wren only")
    ap.add_argument("--with", dest="with_env", action="append", type=env_setting,
                    help="NAME=VALUE: a server of the same build with this in its environment, beside the build's")
    a = ap.parse_args()
    for path in (a.board, CLI):
        if not os.path.exists(path):
            raise SystemExit(f"{path} is missing: install the KiCad demos and the KiCad 10 shim")
    builds = server_builds(a)
    tmp = tempfile.mkdtemp(prefix="std-reads-bench-")
    try:
        board = os.path.join(tmp, os.path.basename(a.board))
        shutil.copy(a.board, board)
        boards = [("vme-wren", board)]
        if not a.skip_4x:
            big = os.path.join(tmp, "vme-wren-4x.kicad_pcb")
            repeated_board(board, big, 4)
            boards.append(("4x copy", big))
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs; "
              f"builds: {', '.join(f'{n} = {b}' for n, b, _ in builds)}")
        per_mb = {}
        for label, path in boards:
            size = os.path.getsize(path) / MB
            verbs = reads_of(path)
            servers = {name: Server(build, home, env) for name, build, env in builds}
            times = {"kicad-cli": []}
            try:
                for s in servers.values():
                    s.status()
                    for verb, args in verbs.items():  # a running server's heap is warm
                        s.timed(verb, args)
                for run in range(a.runs):
                    if not a.no_cli and not (a.no_cli_4x and label == "4x copy"):
                        times["kicad-cli"].append(kicad_load(path, tmp, home)[0])
                    for verb, args in verbs.items():
                        # Each run starts with another server: no server always comes first.
                        turn = list(servers.items())
                        for name, s in turn[run % len(turn):] + turn[:run % len(turn)]:
                            # Both calls before either reply is parsed: "again" must follow
                            # its call at once, not the client's parse of a large reply.
                            replies = []
                            for _ in PACES:
                                took, data = s.timed_unread(verb, args)
                                replies.append((took, data, s.last_cpu))
                            for pace, (took, data, cpu) in zip(PACES, replies):
                                must_succeed(verb, data)
                                times.setdefault((name, verb, pace), []).append(took)
                                times.setdefault(("cpu", name, verb, pace), []).append(cpu)
                    # Last in the run, so its own work falls on no server's read.
                    floor = edit_floor(builds[0][1], path, tmp)
                    if floor:
                        times.setdefault("floor", []).append(floor[0])
            finally:
                for s in servers.values():
                    s.stop()
            cli = statistics.median(times["kicad-cli"]) if times["kicad-cli"] else None
            print(f"{label} ({size:.1f} MB), median of {a.runs}: kicad-cli pcb export pos "
                  + (f"{cli:.3f} s" if cli else "left out"))
            floor = statistics.median(times["floor"]) if times.get("floor") else None
            if floor:
                print(f"  floor (read and parse the text, nothing else; bench/edit_floor's dry road): {floor:.3f} s")
            for verb in verbs:
                for name in servers:
                    for pace in PACES:
                        t = statistics.median(times[(name, verb, pace)])
                        per_mb[(label, name, verb, pace)] = t / size
                        vs = (f" = {cli / t:5.1f}x faster than kicad-cli's load (target >= {TARGETS[label]}x)"
                              if cli else "")
                        fl = f", {t / floor:.2f}x the floor" if floor else ""
                        print(f"  {name:16s} {verb:24s} {pace:7s} {t:.3f} s{vs}{fl}, {1000 * t / size:.2f} ms/MB")
            print_cpu(label, servers, verbs, times)
        if len(boards) > 1:
            for name, _, _ in builds:
                for verb in reads_of(""):
                    r = [per_mb[("4x copy", name, verb, p)] / per_mb[("vme-wren", name, verb, p)] for p in PACES]
                    print(f"{name} {verb}: time per MB on the 4x copy = "
                          + ", ".join(f"{x:.2f}x" for x in r) + " vme-wren's (" + ", ".join(PACES) + ")")
        print(f"load average {os.getloadavg()[0]:.1f} after")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
