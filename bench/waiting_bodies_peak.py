#!/usr/bin/env python3
"""Peak resident memory of the server while many callers each POST a large
body at once, declared (Content-Length) and chunked, against the body budget
(256 MiB): the server serves what its budget holds and answers the rest 503.

The figure is the server's VmHWM over the burst (reset before it), beside the
budget plus the bodies served, the floor any server that reads a served body
into memory pays. With --before, the same burst also runs on that build, one
build after the other on the same CPUs (pin with taskset), and both print.

Usage: bench/waiting_bodies_peak.py [--build build] [--before other/build]
                                    [--callers 64] [--mb 60] [--rounds 3]
"""
import argparse
import os
import socket
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from edit_vs_kicad import MB, Server, hwm, reset_hwm  # noqa: E402

BUDGET = 256 * MB


def request_bytes(body_mb, chunked):
    command = b'{"command":"kicad_describe","args":{"pad":"' + b"x" * (body_mb * MB) + b'"}}'
    head = b"POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
    if not chunked:
        return head + b"Content-Length: %d\r\n\r\n" % len(command) + command
    parts = [head, b"Transfer-Encoding: chunked\r\n\r\n"]
    step = MB
    for at in range(0, len(command), step):
        piece = command[at:at + step]
        parts += [b"%x\r\n" % len(piece), piece, b"\r\n"]
    parts.append(b"0\r\n\r\n")
    return b"".join(parts)


def exchange(port, data, statuses, i):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=300) as s:
            try:
                s.sendall(data)
            except OSError:
                pass  # a 503 may close before the body is all sent
            reply = b""
            while b"\r\n" not in reply:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
            statuses[i] = int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/") else 0
    except OSError:
        statuses[i] = 0


def burst(server, data, callers):
    statuses = [None] * callers
    reset_hwm(server.pid)
    threads = [threading.Thread(target=exchange, args=(server.port, data, statuses, i)) for i in range(callers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return hwm(server.pid), statuses


def measure(build, callers, body_mb, rounds):
    rows = {}
    with tempfile.TemporaryDirectory(prefix="bodies-home-") as home:
        server = Server(build, home)
        try:
            for kind in ("declared", "chunked"):
                data = request_bytes(body_mb, kind == "chunked")
                best = None
                for _ in range(rounds):
                    peak, statuses = burst(server, data, callers)
                    served = statuses.count(200)
                    if any(s not in (200, 503) for s in statuses):
                        raise RuntimeError(f"{build}: a caller got {sorted(set(statuses))}")
                    if best is None or peak < best[0]:
                        best = (peak, served)
                rows[kind] = best
        finally:
            server.proc.terminate()
            server.proc.wait()
    return rows


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build")
    p.add_argument("--before")
    p.add_argument("--callers", type=int, default=64)
    p.add_argument("--mb", type=int, default=60)
    p.add_argument("--rounds", type=int, default=3)
    a = p.parse_args()
    builds = [("before", a.before)] if a.before else []
    builds.append(("this", a.build))
    print(f"{a.callers} callers x {a.mb} MB, budget 256 MiB, min peak of {a.rounds} rounds")
    for name, build in builds:
        for kind, (peak, served) in measure(build, a.callers, a.mb, a.rounds).items():
            floor = BUDGET + served * a.mb * MB
            print(f"{name:6} {kind:8} served {served:2}  peak {peak / MB:7.0f} MB  "
                  f"budget+served {floor / MB:5.0f} MB  ratio {peak / floor:4.2f}")


if __name__ == "__main__":
    main()
