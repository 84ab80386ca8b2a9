#!/usr/bin/env python3
"""Follows the own peak resident set (VmHWM, without its children's) of the one child of a wrapper
process, such as /usr/bin/time, until it exits.

Usage: peak_rss.py PARENT_PID OUT — writes the last peak read, in kB, to OUT; nothing when the
child was gone before the first read. VmHWM only grows, so starting late loses nothing; what the
child adds in its last few milliseconds may be missed."""
import os
import sys
import time


def child_of(parent):
    try:
        with open(f"/proc/{parent}/task/{parent}/children") as f:
            pids = f.read().split()
    except OSError:
        return None
    return pids[0] if pids else None


parent, out = sys.argv[1], sys.argv[2]
child = None
while child is None:
    if not os.path.exists(f"/proc/{parent}"):
        sys.exit(0)
    child = child_of(parent)
    if child is None:
        time.sleep(0.001)
peak = None
while True:
    try:
        with open(f"/proc/{child}/status") as f:
            line = next((l for l in f if l.startswith("VmHWM:")), None)
    except OSError:
        break
    if line is None:  # a zombie: its memory is gone
        break
    peak = int(line.split()[1])
    time.sleep(0.003)
if peak is not None:
    with open(out, "w") as f:
        f.write(f"{peak}\n")
