#!/usr/bin/env python3
"""Board edits over HTTP against KiCad 10's own load of the same board.

In one run, interleaved (median of --runs; the boards take turns run by run),
for vme-wren (70 MB) and a copy of it with its items repeated four times:
  - `kicad-cli pcb export pos` (KiCad 10 through the shim, a fresh process:
    its wall time and its peak resident memory);
  - a dry-run kicad_edit_footprint, a dry-run kicad_move_footprint (printed
    against the dry edit, run by run) and a real kicad_flip_footprint over HTTP
    on the real server (build/kicad-trelvo/kicad-trelvo, a free loopback
    port, HOME in a temporary folder).
Then the server's memory: peak of one edit over the file size and against
kicad-cli's peak, what stays resident ten seconds after eight edits in a
row, and six concurrent real flips (no failure, peak below 4 GB).

Each timed edit follows kicad-cli's run, long enough for the server to give
its memory back; the same edits back to back are printed beside them.

Also the four board reads (kicad_board_summary, kicad_read_board,
kicad_placement_state, kicad_pour_state) each run, unless --no-reads. Each
server first answers one untimed edit: a running server has its heap warm.
Every call is timed from sending the request to the last byte of its reply
(as bench/standard_reads_vs_kicad.py does): the client's JSON parse of a large
reply, seconds for kicad_read_board, is not the server's time. The reply is
parsed after the clock stops and must say success. Each call's server CPU
time (its process's utime and stime) is printed beside its wall time.

Targets: on vme-wren the dry-run edit at least 40x, the real flip and every
read at least 30x faster than kicad-cli's load (on the 4x copy 20x, 15x and
15x); the dry-run move within 1.3x of the dry-run edit; time per MB
on the 4x copy no worse than on vme-wren; peak of one edit at most 6x the
file; 10 s after the last request within 30 MB of idle; six concurrent
edits below 4 GB.

Usage: bench/edit_vs_kicad.py [--build build] [--before other-build]
                              [--runs 3] [--skip-4x] [--no-cli-4x] [--skip-memory] [--no-reads]
                              [--memory-only] [--memory-4x] [--off PIECE]... [--with NAME=VALUE]...
                              [--no-cli] [--4x-all]
--before measures another build's server in the same run (before/after), on
vme-wren only: an old server may keep gigabytes per worker on the 4x copy.
--no-cli-4x leaves kicad-cli out on the 4x copy (its time per MB needs no peer).
--off PIECE adds a server of the same build with that speed piece switched
off (TRELVO_MACHINERY_OFF), for an A/B run; --no-cli leaves kicad-cli out
altogether (an A/B needs no peer); --4x-all runs every server on the 4x copy,
not only the first; --memory-4x measures the memory rows on the 4x copy too.
--with NAME=VALUE adds a server of the same build with that in its
environment (a C library tunable, say), for an A/B run as --off does.
Pin the whole run to two cores for figures that compare: taskset -c 12,13.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import threading
import time
import urllib.request

WREN = "/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pcb"
CLI = "/var/cache/kicad-trelvo/bin/kicad-cli"
MB = 1024 * 1024
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{key} missing")


def rss(pid):
    return status_kb(pid, "VmRSS") * 1024


def hwm(pid):
    return status_kb(pid, "VmHWM") * 1024


def reset_hwm(pid):
    # Writing 5 to clear_refs resets the peak to the current resident size.
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class Server:
    def __init__(self, build, home, extra_env=None):
        env = home_env(home)
        env.update(extra_env or {})
        env["PATH"] = os.path.dirname(CLI) + ":" + env.get("PATH", "")
        self.proc = subprocess.Popen([os.path.join(build, "kicad-trelvo", "kicad-trelvo"), "--port", "0"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=env, text=True)
        self.port = None
        for line in self.proc.stderr:
            m = re.search(r"listening on [^ ]*:(\d+)", line)
            if m:
                self.port = int(m.group(1))
                break
        if not self.port:
            raise RuntimeError(f"the server in {build} did not start")
        # Keep draining its log so it never blocks on a full pipe.
        threading.Thread(target=lambda: [None for _ in self.proc.stderr], daemon=True).start()
        self.pid = self.proc.pid
        self.last_cpu = None

    def cpu_seconds(self):
        """The server's CPU time so far, user and system, all its threads (the
        ones that ended too); kicad-cli runs it waits for are not in it."""
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS

    def command(self, verb, args):
        body = json.dumps({"command": verb, "args": args}).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/command", data=body,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=900) as r:
            reply = json.loads(r.read())
        if reply.get("success") is not True:
            raise RuntimeError(f"{verb} failed: {json.dumps(reply)[:400]}")
        return reply

    def timed(self, verb, args):
        """Seconds from sending the request to the last byte of its reply; the
        reply is parsed (and must say success) after the clock stops."""
        took, data = self.timed_unread(verb, args)
        must_succeed(verb, data)
        return took

    def timed_unread(self, verb, args):
        """Seconds to the last byte of the reply, and the reply's bytes, not yet
        parsed: a large reply takes Python seconds, long enough for the server to
        count as idle, so a call meant to follow another at once is sent first.
        The server's CPU seconds over the call are left in `last_cpu`."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=900)
        body = json.dumps({"command": verb, "args": args})
        try:
            cpu0 = self.cpu_seconds()
            t0 = time.perf_counter()
            conn.request("POST", "/command", body, {"Content-Type": "application/json"})
            data = conn.getresponse().read()
            took = time.perf_counter() - t0
            self.last_cpu = self.cpu_seconds() - cpu0
        finally:
            conn.close()
        return took, data

    def status(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/status", timeout=60) as r:
            return r.read()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=60)


def must_succeed(verb, data):
    reply = json.loads(data)
    if reply.get("success") is not True:
        raise RuntimeError(f"{verb} failed: {json.dumps(reply)[:400]}")


def home_env(home):
    """The environment a process of the pair runs in: both sides get the same
    HOME, so the same KiCad settings and library tables (none: KiCad's own
    defaults), and kicad-cli's load does not swing with a user's setup. The
    KiCad 10 shim keeps a home of its own unless told one; the server tells
    it the user's, so the peers are told the same."""
    config = os.path.join(home, ".config")
    return dict(os.environ, HOME=home, USERPROFILE=home, XDG_CONFIG_HOME=config,
                TRELVO_KICAD10_HOME=home, TRELVO_KICAD10_CONFIG_HOME=config)


def kicad_load(board, out_dir, home=None):
    """Wall seconds and peak resident bytes of kicad-cli loading the board."""
    t0 = time.perf_counter()
    proc = subprocess.Popen([CLI, "pcb", "export", "pos", "--format", "csv", "--units", "mm",
                             "-o", os.path.join(out_dir, "out.pos"), board],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=home_env(home) if home else None)
    _, status, usage = os.wait4(proc.pid, 0)
    took = time.perf_counter() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"kicad-cli failed on {board} ({proc.returncode})")
    return took, usage.ru_maxrss * 1024


def first_reference(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        m = re.search(r'\(property "Reference" "([^"]+)"', f.read())
    return m.group(1)


def repeated_board(src, dst, times):
    """The board with its items (footprints onwards) repeated, references renamed
    in each repeat so they stay unique."""
    with open(src, encoding="utf-8") as f:
        text = f.read()
    start = text.index("\n\t(footprint ")
    end = text.rindex("\n)")
    head, items, tail = text[:start], text[start:end], text[end:]
    parts = [head, items]
    for k in range(1, times):
        parts.append(re.sub(r'\(property "Reference" "([^"]+)"', rf'(property "Reference" "\1_{k}"', items))
    parts.append(tail)
    with open(dst, "w", encoding="utf-8") as f:
        f.write("".join(parts))


class BoardRuns:
    """One board of the speed runs: its flip copy, its servers and their samples."""

    def __init__(self, label, board, work, no_reads):
        self.label, self.board = label, board
        self.size = os.path.getsize(board)
        self.ref = first_reference(board)
        self.copy = os.path.join(work, "flip-" + os.path.basename(board))
        shutil.copyfile(board, self.copy)
        self.servers = {}
        self.samples = {"cli": [], "cli_peak": []}
        self.reads = {} if no_reads else {
            "kicad_board_summary": {"filePath": board, "source": "file"},
            "kicad_read_board": {"filePath": board, "source": "file"},
            "kicad_placement_state": {"filePath": board},
            "kicad_pour_state": {"filePath": board, "source": "file"},
        }


def env_setting(text):
    """NAME=VALUE, as --with takes it."""
    if "=" not in text or text.startswith("="):
        raise argparse.ArgumentTypeError(f"{text!r} is not NAME=VALUE")
    return text


def server_builds(a):
    """(name, build folder, extra environment) of every server of the run."""
    out = [("after", a.build, {})] + ([("before", a.before, {})] if a.before else [])
    out += [(f"off {p}", a.build, {"TRELVO_MACHINERY_OFF": p}) for p in (a.off or [])]
    return out + [(f"with {w}", a.build, dict([w.split("=", 1)])) for w in (a.with_env or [])]


def edit_floor(build, board, work):
    """The floor's (dry, write) seconds: read, parse, splice (and write) with
    nothing around them, from the build's bench/edit_floor; none unless built."""
    exe = os.path.join(build, "bench", "edit_floor")
    if not os.path.exists(exe):
        return None
    out = subprocess.run([exe, board, work, "1"], capture_output=True, text=True, check=True).stdout
    got = json.loads(out)
    return got["dry"], got["write"]


def speed(builds, boards, runs, work, cli_on_4x=True, no_reads=False, cli=True, all_on_4x=False):
    """Per board: kicad-cli and each build's dry-run edit and real flip, interleaved.
    The boards take turns run by run, so a slow spell of the machine falls on
    both and the time per MB on one compares with the other's."""
    home = os.path.join(work, "home-speed")
    os.makedirs(home, exist_ok=True)
    boards_here = []
    try:
        for label, board in boards:
            b = BoardRuns(label, board, work, no_reads)
            boards_here.append(b)
            for name, build, env in (builds if label == "vme-wren" or all_on_4x else builds[:1]):
                b.servers[name] = Server(build, home, env)
        for b in boards_here:
            for name, s in b.servers.items():  # warm the page cache, the detection and the server's heap
                for kind in ["edit", "move", "flip"] + list(b.reads):
                    b.samples[f"{name} {kind}"] = []
                s.status()
                s.timed("kicad_edit_footprint", {"filePath": b.board, "ref": b.ref, "value": "W", "dryRun": True})
        for i in range(runs):
            for b in boards_here:
                if cli and (b.label == "vme-wren" or cli_on_4x):
                    took, peak = kicad_load(b.board, work, home)
                    b.samples["cli"].append(took)
                    b.samples["cli_peak"].append(peak)
                # Each run starts with another server: no server always follows the peer.
                turn = list(b.servers.items())
                for name, s in turn[i % len(turn):] + turn[:i % len(turn)]:
                    def timed(kind, verb, args):
                        b.samples[f"{name} {kind}"].append(s.timed(verb, args))
                        b.samples.setdefault(f"{name} {kind} cpu", []).append(s.last_cpu)
                    timed("edit", "kicad_edit_footprint", {
                        "filePath": b.board, "ref": b.ref, "value": f"X{i}", "dryRun": True})
                    # The move's own checks pass whatever the part's lock or place: only its road is timed.
                    timed("move", "kicad_move_footprint", {
                        "filePath": b.board, "ref": b.ref, "x": 60 + i, "y": 45, "dryRun": True,
                        "allowLocked": True, "allowOverlap": True, "allowOutside": True})
                    timed("flip", "kicad_flip_footprint", {"filePath": b.copy, "ref": b.ref})
                    for verb, args in b.reads.items():
                        timed(verb, verb, args)
                # Last in the turn: the floor's own write must not fall on a server's call.
                floor = edit_floor(builds[0][1], b.board, work)
                if floor:
                    b.samples.setdefault("floor dry", []).append(floor[0])
                    b.samples.setdefault("floor write", []).append(floor[1])
        # Each timed edit above follows kicad-cli's long run, so the server
        # had been idle and had given its memory back; these follow one another.
        for b in boards_here:
            for name, s in b.servers.items():
                # The other servers' calls took long enough for an idle spell: warm up first.
                s.timed("kicad_edit_footprint", {"filePath": b.board, "ref": b.ref, "value": "W", "dryRun": True})
                b.samples[name + " edit back to back"] = [s.timed("kicad_edit_footprint", {
                    "filePath": b.board, "ref": b.ref, "value": f"Y{i}", "dryRun": True}) for i in range(runs)]
    finally:
        for b in boards_here:
            for s in b.servers.values():
                s.stop()
    results = {}
    for b in boards_here:
        label, size, servers, reads = b.label, b.size, b.servers, b.reads
        med = {k: statistics.median(v) for k, v in b.samples.items() if v}
        results[label] = (size, med)
        cli = med.get("cli")
        if cli:
            print(f"{label} ({size / MB:.1f} MB): kicad-cli pcb export pos {cli:.2f} s, peak {med['cli_peak'] / MB:.0f} MB")
        else:
            print(f"{label} ({size / MB:.1f} MB): kicad-cli left out")
        if "floor dry" in med:
            print(f"  floor (read, parse, splice; no revision, checks or backup): {med['floor dry']:.3f} s, "
                  f"and writing it {med['floor write']:.3f} s")
        for name in servers:
            e, f = med[name + " edit"], med[name + " flip"]
            wren = label == "vme-wren"
            vs = (lambda t, want: f" = {cli / t:.1f}x faster than kicad-cli (target >= {want}x)") if cli else (lambda t, want: "")
            fl = (lambda t, k: f" ({t / med[k]:.2f}x the floor)" if k in med else "")
            print(f"  {name}: dry-run edit {e:.3f} s{vs(e, 40 if wren else 20)}{fl(e, 'floor dry')}, "
                  f"{1000 * e / (size / MB):.2f} ms/MB; "
                  f"real flip {f:.3f} s{vs(f, 30 if wren else 15)}{fl(f, 'floor write')}, "
                  f"{1000 * f / (size / MB):.2f} ms/MB")
            moves, edits = b.samples[name + " move"], b.samples[name + " edit"]
            paired = statistics.median(m / e for m, e in zip(moves, edits))
            print(f"    dry-run move {med[name + ' move']:.3f} s{fl(med[name + ' move'], 'floor dry')}, "
                  f"{paired:.2f}x the dry-run edit run by run (target <= 1.3x)")
            b2b = med[name + " edit back to back"]
            print(f"    dry-run edits back to back (no idle spell before them) {b2b:.3f} s"
                  f"{vs(b2b, 40 if wren else 20)}, {1000 * b2b / (size / MB):.2f} ms/MB")
            for verb in reads:
                t = med[f"{name} {verb}"]
                ratio = vs(t, 30 if wren else 15)
                print(f"    {verb} {t:.3f} s{ratio}, {1000 * t / (size / MB):.2f} ms/MB")
        print_cpu(label, b.samples, med, list(servers), ["edit", "move", "flip"] + list(reads))
    return results


def print_cpu(label, samples, med, servers, kinds):
    """Each call's median wall time beside the server's CPU time over it (its
    process's utime and stime, every thread, lowest to highest of the runs):
    the rest of the machine moves CPU time far less than wall time, so a
    change between builds that shows in both is real. Each server after the
    first gets its ratio to the first."""
    print(f"  {label}: wall and server CPU per call, medians (CPU lowest-highest of the runs)")
    first = servers[0]
    for kind in kinds:
        for name in servers:
            w, c, cpu = med[f"{name} {kind}"], med[f"{name} {kind} cpu"], samples[f"{name} {kind} cpu"]
            vs = ""
            if name != first and w and c:
                vs = (f"; {first} {med[f'{first} {kind}'] / w - 1:+.0%} wall, "
                      f"{med[f'{first} {kind} cpu'] / c - 1:+.0%} CPU against it")
            print(f"    {name:16s} {kind:22s} wall {w:.3f} s, CPU {c:.3f} s ({min(cpu):.2f}-{max(cpu):.2f}){vs}")


def vs_cli(value, cli_peak, digits):
    return f", {value / cli_peak:.{digits}f}x kicad-cli's peak" if cli_peak else ""


def memory(build, name, board, cli_peak, work, env=None, concurrent=True):
    size = os.path.getsize(board)
    ref = first_reference(board)
    home = os.path.join(work, "home-mem-" + name.replace(" ", "-"))
    os.makedirs(home, exist_ok=True)
    print(f"{name}: memory on {os.path.basename(board)} ({size / MB:.1f} MB)")

    server = Server(build, home, env)
    try:
        server.status()
        time.sleep(3)
        idle = rss(server.pid)
        reset_hwm(server.pid)
        edit = {"filePath": board, "ref": ref, "value": "X", "dryRun": True}
        server.command("kicad_edit_footprint", edit)
        peak = hwm(server.pid)
        print(f"  idle {idle / MB:.1f} MB; one dry-run edit: peak {peak / MB:.0f} MB = {peak / size:.2f}x the file "
              f"(target <= 6x){vs_cli(peak, cli_peak, 2)}")
        after = []
        for _ in range(8):
            server.command("kicad_edit_footprint", edit)
            after.append(rss(server.pid))
        time.sleep(10)
        later = rss(server.pid)
        print("  resident after each of eight edits: " + ", ".join(f"{a / MB:.0f}" for a in after) + " MB")
        print(f"  10 s after the last: {later / MB:.1f} MB, {(later - idle) / MB:+.1f} MB over idle "
              f"(target <= 30){vs_cli(later, cli_peak, 3)}")
    finally:
        server.stop()
    if not concurrent:
        return

    copies = []
    for i in range(6):
        c = os.path.join(work, f"copy{i}.kicad_pcb")
        shutil.copyfile(board, c)
        copies.append(c)
    server = Server(build, home, env)
    try:
        server.status()
        time.sleep(3)
        idle = rss(server.pid)
        results = [None] * 6

        def flip(i):
            try:
                results[i] = server.command("kicad_flip_footprint", {"filePath": copies[i], "ref": ref})
            except Exception as e:  # noqa: BLE001 - reported below
                results[i] = {"success": False, "error": str(e)}

        threads = [threading.Thread(target=flip, args=(i,)) for i in range(6)]
        t0 = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.perf_counter() - t0
        failed = [r for r in results if r.get("success") is not True]
        peak = hwm(server.pid)
        print(f"  six concurrent real flips ({took:.2f} s): {6 - len(failed)} succeeded, peak {peak / MB:.0f} MB"
              f"{vs_cli(peak, cli_peak, 2)} (target < 4096 MB, no failure)")
        for r in failed:
            print("    failure:", json.dumps(r)[:300])
        time.sleep(10)
        later = rss(server.pid)
        print(f"  10 s after them: {later / MB:.1f} MB, {(later - idle) / MB:+.1f} MB over idle (target <= 30)")
    finally:
        server.stop()
        for c in copies:
            os.remove(c)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build")
    p.add_argument("--before", help="another build folder, measured in the same run")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--skip-4x", action="store_true")
    p.add_argument("--no-cli-4x", action="store_true")
    p.add_argument("--skip-memory", action="store_true")
    p.add_argument("--no-reads", action="store_true")
    p.add_argument("--memory-only", action="store_true", help="the memory rows alone, without kicad-cli")
    p.add_argument("--memory-4x", action="store_true", help="the memory rows of one edit on the 4x copy too")
    p.add_argument("--off", action="append", help="a server with this speed piece off, beside the build's")
    p.add_argument("--no-cli", action="store_true")
    p.add_argument("--with", dest="with_env", action="append", type=env_setting,
                   help="NAME=VALUE: a server of the same build with this in its environment, beside the build's")
    p.add_argument("--4x-all", dest="all_4x", action="store_true")
    a = p.parse_args()
    for path in (WREN, CLI):
        if not os.path.exists(path):
            raise SystemExit(f"{path} is missing: install the KiCad demos and the KiCad 10 shim")
    builds = server_builds(a)
    work = tempfile.mkdtemp(prefix="trelvo-edit-bench-")
    try:
        print(subprocess.run([CLI, "version"], capture_output=True, text=True).stdout.strip(), "(kicad-cli)")
        boards = [("vme-wren", WREN)]
        if not a.skip_4x:
            big = os.path.join(work, "vme-wren-4x.kicad_pcb")
            repeated_board(WREN, big, 4)
            boards.append(("vme-wren 4x", big))
        print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
        if a.memory_only:
            for name, build, env in builds:
                memory(build, name, WREN, None, work, env)
                if a.memory_4x and len(boards) > 1:
                    memory(build, name, boards[1][1], None, work, env, concurrent=False)
            print(f"load average {os.getloadavg()[0]:.1f} after the memory runs")
            return
        results = speed(builds, boards, a.runs, work, not a.no_cli_4x, a.no_reads, not a.no_cli, a.all_4x)
        print(f"load average {os.getloadavg()[0]:.1f} after the speed runs")
        size, med = results["vme-wren"]
        if "vme-wren 4x" in results:
            size4, med4 = results["vme-wren 4x"]
            for name, _, _ in (builds if a.all_4x else builds[:1]):
                for kind in ["edit", "flip"] + ([] if a.no_reads else ["kicad_board_summary", "kicad_read_board",
                                                                       "kicad_placement_state", "kicad_pour_state"]):
                    r = (med4[f"{name} {kind}"] / size4) / (med[f"{name} {kind}"] / size)
                    print(f"{name} {kind}: time per MB on the 4x copy = {r:.2f}x vme-wren's (target <= 1)")
        for name, build, env in ([] if a.skip_memory else builds):
            memory(build, name, WREN, med.get("cli_peak"), work, env)
            if a.memory_4x and len(boards) > 1:
                memory(build, name, boards[1][1], None, work, env, concurrent=False)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
