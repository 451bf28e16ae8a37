"""Records which providers the agent reported as limited."""
import json
import os


def mark_limited(name):
    path = os.path.join(os.environ["HOME"], "fixture", "marks.txt")
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(name) + "\n")
