#!/usr/bin/env python3
"""A stand-in for the Freerouting executable: it takes Freerouting's real
command line and answers -h with a version line. Tests copy it to where the
server looks for Freerouting (freerouting/freerouting.exe, bin/freerouting).

A file fake_freerouting.json beside the copy changes what it does:
  {"version": "2.4.1"}   the version printed by -h; null prints no version
  {"helpSleep": 5}       seconds to wait before answering -h
  {"helpExit": 0}        the exit code of -h
and of a routing run (-de/-do):
  {"lines": ["Pass 1", ...]}   printed after the loading line
  {"chatter": {"line": "x", "count": 9}}  then "x 1" .. "x 9", one a line
  {"lastLines": ["..."]}       printed after the chatter
  {"sleep": 30}                seconds to wait after them
  {"session": "/path/x.ses"}   copied to the -do path
  {"sessionText": "(session"}  written to the -do path (a broken session)
  {"sessionSize": 1000}        then the session is made this long (sparse)
  {"exit": 3}                  the exit code
With neither session key no session file is written.
"""
import json
import os
import sys
import time


def settings():
    here = os.path.dirname(os.path.abspath(sys.argv[0]))
    try:
        with open(os.path.join(here, "fake_freerouting.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def main(argv):
    conf = settings()
    version = conf.get("version", "2.4.1")
    args = {"help": False, "de": None, "do": None, "mp": None, "mt": None}
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in ("-h", "--help"):
            args["help"] = True
        elif a.startswith("--") and "=" in a:
            pass  # Freerouting's --section.key=value settings
        elif a in ("-de", "-do", "-mp", "-mt"):
            if i + 1 >= len(argv):
                print(f"missing value after {a}", file=sys.stderr)
                return 2
            args[a[1:]] = argv[i + 1]
            i += 1
        else:
            print(f"unknown argument {a}", file=sys.stderr)
            return 2
        i += 1
    if args["help"]:
        time.sleep(float(conf.get("helpSleep", 0)))
        if version is not None:
            print(f"Freerouting v{version} (build-date: 2026-01-01)")
        print("Usage: freerouting [-de <design file>] [-do <session file>] [-mp <passes>] [-mt <threads>]")
        return int(conf.get("helpExit", 0))
    if args["de"] is None or not os.path.isfile(args["de"]):
        print(f"design file not found: {args['de']}", file=sys.stderr)
        return 1
    if version is not None:
        print(f"Freerouting v{version} (build-date: 2026-01-01)")
    print(f"Loading design {args['de']}", flush=True)
    for line in conf.get("lines", []):
        print(line, flush=True)
    chatter = conf.get("chatter")
    if chatter:
        out = sys.stdout
        for i in range(1, int(chatter["count"]) + 1):
            out.write(f"{chatter['line']} {i}\n")
        out.flush()
    for line in conf.get("lastLines", []):
        print(line, flush=True)
    time.sleep(float(conf.get("sleep", 0)))
    if conf.get("session") is not None:
        with open(conf["session"], encoding="utf-8") as f:
            text = f.read()
    else:
        text = conf.get("sessionText")
    if text is not None and args["do"] is not None:
        with open(args["do"], "w", encoding="utf-8") as f:
            f.write(text)
        if conf.get("sessionSize") is not None:
            os.truncate(args["do"], int(conf["sessionSize"]))
    return int(conf.get("exit", 0))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
