#!/usr/bin/env python3
"""GET /status on the real server against a bare Boost.Beast server.

In one run, interleaved (median of --runs), at 1, 16 and 256 keep-alive
connections: wrk's requests per second against
  - the server's GET /status (build/kicad-trelvo/kicad-trelvo, a free
    loopback port, HOME in a temporary folder; a first /status waits for its
    KiCad detection);
  - build/bench/bare_beast_server, one I/O thread like the server's, answering
    a fixed JSON body as long as the server's /status reply.
Prints each median and the ratio server / bare (target: at least 0.8 at
every one of them).

Usage: bench/status_vs_bare_server.py [--build build] [--runs 3] [--seconds 5] [--bare program]
wrk comes from Debian (scripts/install-deps.sh installs it).
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from edit_vs_kicad import Server  # noqa: E402

CONNECTIONS = [1, 16, 256]


def wrk(port, connections, seconds):
    threads = min(connections, 4)
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency",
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
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--seconds", type=int, default=5)
    p.add_argument("--bare", help="the bare server program (default: <build>/bench/bare_beast_server)")
    a = p.parse_args()
    if not shutil.which("wrk"):
        raise SystemExit("wrk is missing: scripts/install-deps.sh installs it")
    home = tempfile.mkdtemp(prefix="trelvo-status-bench-")
    server = Server(a.build, home)
    bare = None
    try:
        body = server.status()
        bare = subprocess.Popen([a.bare or os.path.join(a.build, "bench", "bare_beast_server"), str(len(body))],
                                stdout=subprocess.PIPE, text=True)
        bare_port = int(re.search(r":(\d+)", bare.stdout.readline()).group(1))
        with urllib.request.urlopen(f"http://127.0.0.1:{bare_port}/status", timeout=10) as r:
            bare_len = len(r.read())
        print(f"/status body {len(body)} bytes; bare server's {bare_len} bytes; {os.cpu_count()} CPUs, "
              f"load {os.getloadavg()[0]:.1f}")
        rates = {(who, c): [] for who in ("server", "bare") for c in CONNECTIONS}
        for _ in range(a.runs):
            for c in CONNECTIONS:
                rates[("server", c)].append(wrk(server.port, c, a.seconds))
                rates[("bare", c)].append(wrk(bare_port, c, a.seconds))
        for c in CONNECTIONS:
            s, b = statistics.median(rates[("server", c)]), statistics.median(rates[("bare", c)])
            print(f"{c:4d} connections: server {s:9.0f} req/s, bare {b:9.0f} req/s, ratio {s / b:.2f} (target >= 0.8)")
        print(f"load after: {os.getloadavg()[0]:.1f}")
    finally:
        server.stop()
        if bare:
            bare.kill()
            bare.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
