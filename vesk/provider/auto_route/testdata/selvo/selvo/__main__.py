"""A stand-in routing helper for tests: it keeps the agent's protocol and nothing more.

State lives in $HOME/fixture: providers.json (a list of {"name", "env"}), pos (the index of
the current provider), mode (how to misbehave, if at all), runs.txt and marks.txt (what was
asked of it).
"""
import json
import os
import subprocess
import sys
import time

FIX = os.path.join(os.environ["HOME"], "fixture")


def read(name, default=""):
    try:
        with open(os.path.join(FIX, name), encoding="utf-8") as f:
            return f.read()
    except OSError:
        return default


def main():
    with open(os.path.join(FIX, "runs.txt"), "a", encoding="utf-8") as f:
        f.write(" ".join(sys.argv[1:]) + "\n")
    mode = read("mode").strip()
    if mode == "sleep":
        with open(os.path.join(FIX, "helper.pid"), "w") as f:
            f.write(str(os.getpid()))
        child = subprocess.Popen(["sleep", "60"])
        with open(os.path.join(FIX, "child.pid"), "w") as f:
            f.write(str(child.pid))
        time.sleep(60)
        return 0
    if mode == "fail_stderr":
        sys.stderr.write("  no provider left  \n")
        return 1
    if mode == "no_line":
        print("probing providers...")
        return 0
    providers = json.loads(read("providers.json", "[]"))
    pos = int(read("pos", "-1") or "-1")
    if "--next" in sys.argv[1:] or pos < 0:
        pos += 1
    if pos >= len(providers):
        print("all providers limited")
        return 1
    with open(os.path.join(FIX, "pos"), "w") as f:
        f.write(str(pos))
    os.makedirs(os.path.join(os.environ["HOME"], ".vesk"), exist_ok=True)
    with open(os.path.join(os.environ["HOME"], ".vesk", "vesk.env"), "w") as f:
        f.write(providers[pos]["env"])
    print("probing providers...")
    print("\u2713 Switched vesk to " + providers[pos]["name"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
