#!/usr/bin/env python3
"""GET /status on the real server against a bare Boost.Beast server.

In one run, interleaved (median of --runs), at 1, 16 and 256 keep-alive
connections: wrk's requests per second against
  - the server's GET /status (build/kicad-trelvo/kicad-trelvo, a free
    loopback port, HOME in a temporary folder; a first /status waits for its
    KiCad detection);
  - build/bench/bare_beast_server, one I/O thread like the server's, answering
    a fixed JSON body as long as the server's /status reply.
Each run prints both rates and their ratio (server / bare), then each
connection count's worst, median and best ratio (target: a median of at least
0.9 at every one of them).

--cores pins the server and the bare server to the same CPUs (default 12,13);
--client-cores pins wrk to others (default 10,11), so the client never takes
the servers' CPUs.

Usage: bench/status_vs_bare_server.py [--build build] [--runs 5] [--seconds 5] [--bare program]
                                      [--cores 12,13] [--client-cores 10,11]
wrk comes from Debian (scripts/install-deps.sh installs it).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from edit_vs_kicad import Server  # noqa: E402
from peer_runs import ratio_summary  # noqa: E402

CONNECTIONS = [1, 16, 256]
TARGET = 0.9


def cores_arg(text):
    return sorted({int(c) for c in text.split(",") if c.strip()})


def wrk(port, connections, seconds, client_cores):
    threads = min(connections, len(client_cores))
    out = subprocess.run(["taskset", "-c", ",".join(map(str, client_cores)), "wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency",
                          f"http://127.0.0.1:{port}/status"], capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    if m := re.search(r"Non-2xx or 3xx responses: (\d+)", out):
        raise RuntimeError(f"wrk saw failed replies on port {port}: {m.group(0)}")
    if m := re.search(r"Socket errors: (.*)", out):
        print(f"  note: wrk on port {port}, {connections} connections: socket errors {m.group(1)}")
    return rate


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--seconds", type=int, default=5)
    p.add_argument("--bare", help="the bare server program (default: <build>/bench/bare_beast_server)")
    p.add_argument("--cores", type=cores_arg, default=[12, 13])
    p.add_argument("--client-cores", type=cores_arg, default=[10, 11])
    a = p.parse_args()
    if set(a.cores) & set(a.client_cores):
        raise SystemExit("--cores and --client-cores must not share a CPU")
    if not shutil.which("wrk"):
        raise SystemExit("wrk is missing: scripts/install-deps.sh installs it")
    home = tempfile.mkdtemp(prefix="trelvo-status-bench-")
    # Both servers inherit it (and every thread they start); wrk is pinned apart.
    os.sched_setaffinity(0, a.cores)
    server = Server(a.build, home)
    bare = None
    try:
        body = server.status()
        bare = subprocess.Popen([a.bare or os.path.join(a.build, "bench", "bare_beast_server"), str(len(body))],
                                stdout=subprocess.PIPE, text=True)
        bare_port = int(re.search(r":(\d+)", bare.stdout.readline()).group(1))
        with urllib.request.urlopen(f"http://127.0.0.1:{bare_port}/status", timeout=10) as r:
            bare_len = len(r.read())
        print(f"/status body {len(body)} bytes; bare server's {bare_len} bytes; servers on CPUs "
              f"{','.join(map(str, a.cores))}, wrk on {','.join(map(str, a.client_cores))}; {os.cpu_count()} CPUs, "
              f"load {os.getloadavg()[0]:.1f}")
        ratios = {c: [] for c in CONNECTIONS}
        for i in range(a.runs):
            for c in CONNECTIONS:
                # Turn about, so neither side always runs second.
                if i % 2 == 0:
                    s = wrk(server.port, c, a.seconds, a.client_cores)
                    b = wrk(bare_port, c, a.seconds, a.client_cores)
                else:
                    b = wrk(bare_port, c, a.seconds, a.client_cores)
                    s = wrk(server.port, c, a.seconds, a.client_cores)
                ratios[c].append(s / b)
                print(f"run {i + 1} {c:4d} connections: server {s:9.0f} req/s, bare {b:9.0f} req/s, ratio {s / b:.2f}",
                      flush=True)
        ok = True
        for c in CONNECTIONS:
            ok = ratio_summary(f"{c:4d} connections", ratios[c], TARGET) and ok
        print(f"load after: {os.getloadavg()[0]:.1f}")
        print("targets met" if ok else "targets NOT met")
    finally:
        server.stop()
        if bare:
            bare.kill()
            bare.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
