"""Measures the launcher window's start and idle memory; run through bench/window-start.

`window_start.py round LAUNCHER MANIFEST` measures one start on the display it is given (each round
gets a fresh one: a killed window's pixels stay on a display with no root background, and would
count as the next round's page) and prints it as one JSON line; `window_start.py floor PROGRAM`
does the same for the first paint of bench/engine_floor.c, the web engine alone with the
launcher's settings on a one-line page; `window_start.py summary FILE` prints those lines and
their medians.

Painted: the top left quarter of the screen, where the window manager puts the window, shows more
than PAINTED_COLOURS distinct colours, which only the page with its backdrop does (an empty display
or a blank window shows a handful). Only that quarter is grabbed, every POLL seconds, through one
X connection held open for the whole round, so that the measuring takes little of the processor
from what it measures (about 2 ms per grab; opening a connection per grab cost about 30 ms, half a
core at this poll); a start time is late by at most POLL. Idle memory: the sum of Pss over the program and every process it started, IDLE seconds after
the page was painted. Web engine processes of other programs share the engine's pages and lower
that sum, so rounds that ran beside them are marked, and left out of the median when others
ran alone.
"""

import ctypes
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from PIL import Image

PAINTED_COLOURS = 500
POLL = 0.03
IDLE = 8.0
START_LIMIT = 30.0


class _XImage(ctypes.Structure):
    # The leading fields of Xlib's XImage, up to the ones read here.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class ScreenGrabber:
    """Grabs parts of the root window of DISPLAY through one connection (depth 24, 32-bit pixels)."""
    ALL_PLANES = 0xFFFFFFFF
    Z_PIXMAP = 2

    def __init__(self, display):
        self._x = ctypes.CDLL("libX11.so.6")
        self._x.XOpenDisplay.restype = ctypes.c_void_p
        self._x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self._x.XDefaultRootWindow.restype = ctypes.c_ulong
        self._x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self._x.XGetImage.restype = ctypes.POINTER(_XImage)
        self._x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                      ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self._x.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
        self._x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self._display = self._x.XOpenDisplay(display.encode())
        if not self._display:
            raise RuntimeError(f"cannot open X display {display}")
        self._root = self._x.XDefaultRootWindow(self._display)

    def grab(self, left, top, width, height):
        image = self._x.XGetImage(self._display, self._root, left, top, width, height,
                                  self.ALL_PLANES, self.Z_PIXMAP)
        if not image:
            raise RuntimeError("XGetImage failed")
        try:
            fields = image.contents
            pixels = ctypes.string_at(fields.data, fields.bytes_per_line * fields.height)
            return Image.frombuffer("RGB", (fields.width, fields.height), pixels, "raw", "BGRX",
                                    fields.bytes_per_line, 1)
        finally:
            self._x.XDestroyImage(image)

    def close(self):
        self._x.XCloseDisplay(self._display)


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


def other_webkit_processes(ours):
    """Processes outside `ours` that map the web engine: they share its pages, lowering our PSS."""
    count = 0
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) in ours:
            continue
        try:
            if "libwebkit2gtk" in (entry / "maps").read_text():
                count += 1
        except OSError:
            pass
    return count


def start_and_wait_for_paint(command, env, after_paint):
    """Starts `command`, waits until its page is painted, then returns after_paint(process,
    seconds to paint, light frames seen before it); the program is stopped in every case."""
    before_light = 0
    screen = ScreenGrabber(os.environ["DISPLAY"])
    started = time.monotonic()
    process = subprocess.Popen(command, env=env, start_new_session=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        painted = None
        while time.monotonic() - started < START_LIMIT:
            shot = screen.grab(0, 0, 800, 500)
            colours = shot.getcolors(maxcolors=PAINTED_COLOURS)
            if colours is None:
                painted = time.monotonic() - started
                break
            # Anything light before the page is there is a flash the player sees.
            if brightest(shot) > 200:
                before_light += 1
            if process.poll() is not None:
                raise RuntimeError(f"{command[0]} ended with status {process.returncode} before painting")
            time.sleep(POLL)
        if painted is None:
            raise RuntimeError("the page was not painted within 30 s")
        return after_paint(process, painted, before_light)
    finally:
        screen.close()
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


def one_round(launcher, manifest, scratch):
    root = Path(scratch) / "install-root"
    env = dict(os.environ, BRACKWEN_INSTALL_ROOT=str(root), BRACKWEN_LAUNCHER_MANIFEST=manifest,
               BRACKWEN_LAUNCHER_OFFLINE="1")

    def idle_memory(process, painted, before_light):
        time.sleep(IDLE)
        ours = descendants(process.pid)
        processes = {pid: (process_name(pid), pss_kb(pid)) for pid in ours}
        return painted, processes, before_light, other_webkit_processes(set(ours))

    return start_and_wait_for_paint([launcher], env, idle_memory)


def measure_floor(program):
    painted = start_and_wait_for_paint([program], dict(os.environ),
                                       lambda process, painted, light: painted)
    print(json.dumps({"floor_painted": round(painted, 3)}), flush=True)


def measure(launcher, manifest):
    with tempfile.TemporaryDirectory(prefix="brackwen-window-start-") as scratch:
        painted, processes, light, sharing = one_round(launcher, manifest, scratch)
    print(json.dumps({
        "painted": round(painted, 3),
        "pss_kb": sum(kb for _, kb in processes.values()),
        "processes": {name: kb for name, kb in processes.values() if kb},
        "light_frames": light,
        "other_webkit_processes": sharing,
    }), flush=True)


def summary(path):
    lines = [json.loads(line) for line in Path(path).read_text().splitlines() if line.startswith("{")]
    rounds = [line for line in lines if "painted" in line]
    floors = [line["floor_painted"] for line in lines if "floor_painted" in line]
    for number, r in enumerate(rounds, 1):
        parts = ", ".join(f"{name} {kb / 1024:.0f}" for name, kb in sorted(r["processes"].items(), key=lambda p: -p[1]))
        shared = f"; {r['other_webkit_processes']} other web engine processes ran" if r["other_webkit_processes"] else ""
        print(f"round {number}: painted after {r['painted']:.2f} s; idle PSS {r['pss_kb'] / 1024:.0f} MB ({parts}){shared}")
    # Rounds whose engine pages were shared with strangers understate PSS; leave them out if possible.
    alone = [r for r in rounds if not r["other_webkit_processes"]] or rounds
    print(f"median over {len(rounds)} rounds: first paint {statistics.median(r['painted'] for r in rounds):.2f} s; "
          f"idle PSS {statistics.median(r['pss_kb'] for r in alone) / 1024:.0f} MB over the {len(alone)} rounds "
          f"{'with no other web engine running' if alone is not rounds else 'measured'}; "
          f"light frames before the page: {sum(r['light_frames'] for r in rounds)}")
    if floors:
        floor = statistics.median(floors)
        launcher = statistics.median(r["painted"] for r in rounds)
        print(f"the web engine alone (bench/engine_floor.c, a one-line page), the same rounds: first paint "
              f"{floor:.2f} s ({', '.join(f'{f:.2f}' for f in floors)}); the launcher's page takes "
              f"{launcher - floor:+.2f} s more")


if __name__ == "__main__":
    if sys.argv[1] == "round":
        measure(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "floor":
        measure_floor(sys.argv[2])
    else:
        summary(sys.argv[2])
