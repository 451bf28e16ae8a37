#!/usr/bin/python3
# A stand-in for the outside snapshot tool: answers each documented command with the fixture
# report of that command, logs its argument vector, and can fail or stall on request.
import os
import sys
import time

args = sys.argv[1:]
log = os.environ.get("DOVK_ARGV_LOG")
if log:
    with open(log, "a", encoding="utf-8") as f:
        f.write(" ".join(args) + "\n")

if os.environ.get("DOVK_SLEEP"):
    time.sleep(float(os.environ["DOVK_SLEEP"]))
if os.environ.get("DOVK_FAIL"):
    sys.stderr.write(os.environ["DOVK_FAIL"] + "\n")
    sys.exit(1)

fixtures = os.environ.get("DOVK_FIXTURES", os.path.dirname(os.path.abspath(__file__)))
if not args:
    sys.stderr.write("no command\n")
    sys.exit(2)
command = args[0]

if command == "restore":
    if len(args) < 2:
        sys.exit(2)
    name = args[1]
    if "--force" in args[2:]:
        print("restored " + name)
        sys.exit(0)
    if name == "blank":
        sys.stdout.write("  \n")
        sys.stderr.write("working tree is locked\n")
        sys.exit(1)
    path = os.path.join(fixtures, "restore-" + name + ".toml")
    if not os.path.exists(path):
        sys.stderr.write("snapshot not found: " + name + "\n")
        sys.exit(1)
    with open(path, encoding="utf-8") as f:
        sys.stdout.write(f.read())
    # A preview that warns through its exit status but still shows its plan.
    sys.exit(1 if name == "partial" else 0)

if args[1:3] != ["--format", "toml"]:
    sys.stderr.write("expected --format toml\n")
    sys.exit(2)
with open(os.path.join(fixtures, command + ".toml"), encoding="utf-8") as f:
    sys.stdout.write(f.read())
