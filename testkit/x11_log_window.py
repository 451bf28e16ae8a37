"""A small Tk application for desktop tests: its windows carry WM_CLASS ("NAME", "Name") and
_NET_WM_PID, and every key and click they receive is appended to a log as one JSON line.

usage: x11_log_window.py NAME LOG X Y TITLE [TITLE...]

One window per title, the first at screen position X,Y (300x200), the others below it. The log
gets {"event": "ready", "windows": [ids]} once all are shown, then {"event": "key", "keysym",
"char", "ctrl"} and {"event": "click", "x", "y", "button"} (screen coordinates). Modifier keys
alone are not logged.
"""
import json
import os
import subprocess
import sys
import tkinter as tk

name, log_path, x, y = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
titles = sys.argv[5:]
log = open(log_path, "a", buffering=1, encoding="utf-8")


def write(event):
    log.write(json.dumps(event) + "\n")


root = tk.Tk(className=name)
# Further windows share the class; their instance is the widget's name.
windows = [root] + [tk.Toplevel(root, class_=root.winfo_class(), name="%s%d" % (name, i))
                    for i in range(1, len(titles))]
for i, (w, title) in enumerate(zip(windows, titles)):
    w.title(title)
    w.geometry("300x200+%d+%d" % (x, y + 240 * i))

MODIFIERS = ("Shift_L", "Shift_R", "Control_L", "Control_R", "Alt_L", "Alt_R", "Meta_L",
             "Meta_R", "Super_L", "Super_R", "ISO_Level3_Shift", "Caps_Lock")


def on_key(e):
    if e.keysym in MODIFIERS:
        return
    write({"event": "key", "keysym": e.keysym, "char": e.char, "ctrl": bool(e.state & 4)})


def on_click(e):
    write({"event": "click", "x": e.x_root, "y": e.y_root, "button": e.num})


# On the windows' class, ahead of the bindings of "all", where Tab moves the focus.
root.bind_class(root.winfo_class(), "<KeyPress>", on_key)
root.bind_class(root.winfo_class(), "<Tab>", on_key)
root.bind_class(root.winfo_class(), "<ButtonPress>", on_click)


def ready():
    while not all(w.winfo_viewable() for w in windows):
        root.update()
    ids = []
    for w in windows:
        # Without a window manager the top-level X window (the one with WM_CLASS) is the
        # parent of the widget's own window.
        tree = subprocess.run(["xwininfo", "-children", "-id", w.wm_frame()], check=True,
                              capture_output=True, text=True).stdout
        parent = tree.split("Parent window id:")[1].split()
        frame = w.wm_frame() if "(the root window)" in " ".join(parent[:4]) else parent[0]
        subprocess.run(["xprop", "-id", frame, "-f", "_NET_WM_PID", "32c", "-set", "_NET_WM_PID",
                        str(os.getpid())], check=True)
        ids.append(int(frame, 16))
    root.update()
    write({"event": "ready", "windows": ids})


ready()
root.mainloop()
