"""Measures the launcher window's start and idle memory; run through bench/window-start.

Painted: the top left quarter of the screen, where the window manager puts the window, shows more
than PAINTED_COLOURS distinct colours, which only the page with its backdrop does (an empty display
or a blank window shows a handful). Only that quarter is grabbed, every POLL seconds, so that the
measuring takes little of the processor from what it measures; a start time is late by at most POLL. Idle memory: the sum of Pss over the
program and every process it started, IDLE seconds after the page was painted.
"""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from PIL import ImageGrab

PAINTED_COLOURS = 500
POLL = 0.03
IDLE = 8.0
START_LIMIT = 30.0


def brightest(shot):
    return max(channel_max for _, channel_max in shot.convert("RGB").getextrema())


def descendants(root):
    children = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        # The command name may hold spaces and parentheses; the fields after it do not.
        parent = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(parent, []).append(int(entry.name))
    found, queue = [], [root]
    while queue:
        pid = queue.pop()
        found.append(pid)
        queue.extend(children.get(pid, []))
    return found


def pss_kb(pid):
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def process_name(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return "?"


def one_round(launcher, manifest, scratch):
    root = Path(scratch) / "install-root"
    shutil.rmtree(root, ignore_errors=True)
    env = dict(os.environ, BRACKWEN_INSTALL_ROOT=str(root), BRACKWEN_LAUNCHER_MANIFEST=manifest,
               BRACKWEN_LAUNCHER_OFFLINE="1")
    before_light = 0
    started = time.monotonic()
    process = subprocess.Popen([launcher], env=env, start_new_session=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        painted = None
        while time.monotonic() - started < START_LIMIT:
            shot = ImageGrab.grab(bbox=(0, 0, 800, 500), xdisplay=os.environ["DISPLAY"])
            colours = shot.getcolors(maxcolors=PAINTED_COLOURS)
            if colours is None:
                painted = time.monotonic() - started
                break
            # Anything light before the page is there is a flash the player sees.
            if brightest(shot) > 200:
                before_light += 1
            if process.poll() is not None:
                raise RuntimeError(f"the launcher ended with status {process.returncode} before painting")
            time.sleep(POLL)
        if painted is None:
            raise RuntimeError("the page was not painted within 30 s")
        time.sleep(IDLE)
        processes = {pid: (process_name(pid), pss_kb(pid)) for pid in descendants(process.pid)}
        return painted, processes, before_light
    finally:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


def main():
    launcher, manifest, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    paints, totals, flashes = [], [], 0
    with tempfile.TemporaryDirectory(prefix="brackwen-window-start-") as scratch:
        for number in range(1, rounds + 1):
            painted, processes, light = one_round(launcher, manifest, scratch)
            total = sum(kb for _, kb in processes.values())
            paints.append(painted)
            totals.append(total)
            flashes += light
            parts = ", ".join(f"{name} {kb / 1024:.0f}" for name, kb in sorted(processes.values(), key=lambda p: -p[1]) if kb)
            print(f"round {number}: painted after {painted:.2f} s; idle PSS {total / 1024:.0f} MB ({parts})", flush=True)
    print(f"median over {rounds} rounds: first paint {statistics.median(paints):.2f} s, "
          f"idle PSS {statistics.median(totals) / 1024:.0f} MB; light frames before the page: {flashes}")


if __name__ == "__main__":
    main()
