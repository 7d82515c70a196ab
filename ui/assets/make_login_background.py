#!/usr/bin/python3
"""Draws the launcher's backdrop: a pixel-art forest clearing at night.

Two lanterns hang from the trees at the sides, mossy ground and a stream run along the bottom,
and the middle stays dark and empty so the page's text reads over it. The picture is painted
at a quarter of its size and scaled up with hard edges, which gives the pixel-art look.

Run it from anywhere; it rewrites login_background.png beside itself:
    /usr/bin/python3 ui/assets/make_login_background.py
Needs Debian's python3-pil. The output is the same on every run (fixed random seed).
"""

import math
import random
from pathlib import Path

from PIL import Image

WIDTH, HEIGHT = 1672, 941
SCALE = 4
W = WIDTH // SCALE            # 418
H = -(-HEIGHT // SCALE)       # 236, cropped after scaling

BAYER = [
    [0, 8, 2, 10],
    [12, 4, 14, 6],
    [3, 11, 1, 9],
    [15, 7, 13, 5],
]

rng = random.Random(4719)


def mix(a, b, t):
    t = max(0.0, min(1.0, t))
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def value_noise_1d(seed, count):
    """Smooth 1-D noise: random knots with cosine interpolation, sampled at `count` points."""
    local = random.Random(seed)
    knots = [local.random() for _ in range(count // 6 + 3)]

    def at(x):
        i = int(x / 6)
        f = (x / 6) - i
        f = (1 - math.cos(f * math.pi)) / 2
        return knots[i] * (1 - f) + knots[i + 1] * f

    return [at(x) for x in range(count)]


# --- layers, each a function of the low-resolution pixel --------------------------------------

SKY_TOP = (6, 10, 18)
SKY_LOW = (16, 28, 36)


def sky(x, y):
    return mix(SKY_TOP, SKY_LOW, y / (H * 0.62))


STARS = set()
for _ in range(70):
    sx, sy = rng.randrange(60, W - 60), rng.randrange(4, int(H * 0.42))
    STARS.add((sx, sy))


def treeline(seed, base, spread, edge_lift, jag):
    """Heights (as y) of a row of pointed conifer tops; higher towards the picture's edges."""
    smooth = value_noise_1d(seed, W)
    tops = []
    for x in range(W):
        edge = abs(x - W / 2) / (W / 2)
        lift = edge_lift * edge ** 2.2
        spike = jag * abs(((x * 7 + seed * 13) % 17) - 8) / 8
        tops.append(base - smooth[x] * spread - lift + spike)
    return tops


FAR_TOPS = treeline(3, H * 0.60, 14, 34, 5)
MID_TOPS = treeline(11, H * 0.70, 16, 90, 7)

GROUND_TOP = H * 0.74
GROUND_EDGE = [GROUND_TOP - 2 + 4 * n for n in value_noise_1d(29, W)]


def stream_centre(x):
    return H * 0.885 + 5 * math.sin(x / 37.0) + 3 * math.sin(x / 13.0 + 1.3)


def stream_half_width(x):
    return 6.5 + 2.0 * math.sin(x / 29.0 + 0.7)


# Foreground trees: trunks at both sides with branches reaching inwards.
TRUNKS = [
    # (centre x, half width at the base, half width at the top)
    (22, 17, 11),
    (62, 7, 4),
    (W - 26, 18, 12),
    (W - 64, 7, 4),
]


def in_trunk(x, y):
    for cx, base, top in TRUNKS:
        t = y / GROUND_TOP
        half = top + (base - top) * max(0.0, t) ** 2
        # Roots flare out where the trunk meets the ground.
        if y > GROUND_TOP - 10:
            half += (y - (GROUND_TOP - 10)) * 0.9
        wobble = math.sin(y / 9.0 + cx) * 1.2
        if abs(x - cx - wobble) <= half and y < GROUND_TOP + 8:
            return (x - cx - wobble) / max(half, 1)
    return None


def branch_segments():
    segments = []
    # Left tree: a long branch reaching to the lantern, and a couple of shorter ones.
    segments.append(((30, 66), (100, 58), 3.2))
    segments.append(((66, 60), (100, 58), 2.0))
    segments.append(((28, 40), (74, 28), 2.6))
    segments.append(((60, 110), (88, 98), 1.6))
    # Right tree, mirrored with small differences.
    segments.append(((W - 34, 62), (W - 104, 55), 3.2))
    segments.append(((W - 68, 58), (W - 104, 55), 2.0))
    segments.append(((W - 30, 36), (W - 80, 26), 2.6))
    segments.append(((W - 62, 104), (W - 92, 94), 1.6))
    return segments


BRANCHES = branch_segments()


def in_branch(x, y):
    for (x0, y0), (x1, y1), thick in BRANCHES:
        dx, dy = x1 - x0, y1 - y0
        length2 = dx * dx + dy * dy
        t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / length2))
        px, py = x0 + t * dx, y0 + t * dy + 3 * math.sin(t * math.pi)
        width = thick * (1 - 0.55 * t)
        if (x - px) ** 2 + (y - py) ** 2 <= width * width:
            return True
    return False


# Leaf masses: clusters of circles hanging over the top corners.
CANOPY = []
for side in (0, 1):
    for _ in range(46):
        cx = rng.uniform(-10, 150)
        cy = rng.uniform(-18, 44) + max(0.0, cx - 90) * 0.35
        r = rng.uniform(10, 24) * (1.0 - max(0.0, cx - 110) / 120)
        if side:
            cx = W - 1 - cx
        CANOPY.append((cx, cy, r))


def canopy_shade(x, y):
    """None outside the leaves, else a light value 0..1 (lit from below by the lanterns)."""
    best = None
    for cx, cy, r in CANOPY:
        d2 = (x - cx) ** 2 + (y - cy) ** 2
        if d2 <= r * r:
            # Lower-left of each clump catches a little light.
            shade = 0.35 + 0.65 * max(0.0, (y - cy) / r)
            best = shade if best is None else max(best, shade)
    return best


LANTERNS = [(101, 78), (W - 105, 75)]
LANTERN_TOP = [(101, 58), (W - 105, 55)]


def lantern_light(x, y):
    """Warm light from both lanterns, stepped into bands as pixel art does."""
    total = 0.0
    for lx, ly in LANTERNS:
        d = math.hypot((x - lx) * 0.9, y - ly)
        total += max(0.0, 1.0 - d / 130.0) ** 1.6
    return math.floor(min(total, 1.0) * 6) / 6


def lantern_halo(x, y):
    """The bright air right around each lantern, in a few hard rings."""
    total = 0.0
    for lx, ly in LANTERNS:
        d = math.hypot(x - lx, (y - ly) * 1.1)
        total += max(0.0, 1.0 - d / 42.0) ** 2.2
    return math.floor(min(total, 1.0) * 6) / 6


def lantern_pixel(x, y):
    for (lx, ly), (tx, ty) in zip(LANTERNS, LANTERN_TOP):
        # Cord from the branch to the lantern's cap.
        if x == lx and ty <= y < ly - 7:
            return (40, 30, 20)
        dx, dy = x - lx, y - ly
        if -7 <= dy <= -5 and abs(dx) <= 3 - (dy + 7 == 0):
            return (52, 38, 24)  # cap
        if -4 <= dy <= 5 and abs(dx) <= 4:
            if abs(dx) == 4 or dy in (-4, 5) or dx == 0:
                return (46, 34, 22)  # frame
            core = 1.0 - (abs(dx) + abs(dy - 0.5)) / 7.0
            return mix((232, 128, 40), (255, 236, 150), core + 0.2)
        if dy == 6 and abs(dx) <= 2:
            return (52, 38, 24)  # base
    return None


FIREFLIES = [(rng.randrange(120, W - 120), rng.randrange(int(H * 0.55), int(H * 0.84))) for _ in range(16)]
TUFTS = [(rng.randrange(0, W), rng.uniform(GROUND_TOP + 3, H - 1)) for _ in range(260)]
STONES = [(rng.randrange(0, W), rng.uniform(GROUND_TOP + 6, H - 2), rng.uniform(1.5, 3.5)) for _ in range(34)]


def scene(x, y):
    colour = base_scene(x, y)
    if lantern_pixel(x, y) is not None:
        return colour
    return mix(colour, (255, 176, 72), lantern_halo(x, y) * 0.6)


def base_scene(x, y):
    light = lantern_light(x, y)
    warm = (255, 178, 84)

    lantern = lantern_pixel(x, y)
    if lantern is not None:
        return lantern

    leaves = canopy_shade(x, y)
    if leaves is not None:
        base = mix((6, 12, 10), (18, 34, 22), leaves * 0.5)
        return mix(base, (120, 96, 40), light * 0.5 * leaves)

    if in_branch(x, y):
        return mix((16, 12, 10), (118, 80, 44), light * 0.9)

    trunk = in_trunk(x, y)
    if trunk is not None:
        # Bark is lit on the side that faces the clearing.
        facing = trunk if x < W / 2 else -trunk
        base = mix((7, 7, 6), (22, 18, 14), 0.5 + 0.5 * facing)
        ridge = 0.08 if (int(y / 3) + int((trunk + 1) * 5)) % 4 == 0 else 0.0
        base = mix(base, (0, 0, 0), ridge * 4)
        return mix(base, (150, 96, 46), light * (0.35 + 0.45 * max(0.0, facing)))

    if y >= GROUND_EDGE[x]:
        centre = stream_centre(x)
        half = stream_half_width(x)
        if abs(y - centre) <= half:
            depth = 1.0 - abs(y - centre) / half
            water = mix((14, 30, 42), (6, 14, 24), depth)
            ripple = (int(x / 3) + int(y) * 5) % 11 == 0 and depth > 0.3
            if ripple:
                water = mix(water, (70, 110, 130), 0.6)
            # Lantern light catches on the water.
            return mix(water, (255, 200, 110), light * (0.7 if ripple else 0.25))
        if abs(y - centre) <= half + 1.5:
            return mix((38, 40, 34), warm, light * 0.3)  # wet stones on the banks
        for sx, sy, r in STONES:
            if (x - sx) ** 2 + ((y - sy) * 1.6) ** 2 <= r * r:
                top = y < sy
                return mix((30, 34, 30) if top else (20, 22, 20), warm, light * 0.4)
        depth = (y - GROUND_TOP) / (H - GROUND_TOP)
        moss = mix((16, 30, 17), (8, 17, 10), depth)
        for tx, ty in TUFTS:
            if abs(x - tx) <= 1 and 0 <= ty - y < 3 and (x - tx) * (ty - y) >= -1:
                moss = mix((34, 58, 26), (22, 40, 18), depth)
                break
        return mix(moss, (150, 122, 56), light * 0.75)

    if y >= MID_TOPS[x]:
        return mix((7, 13, 13), (60, 44, 26), light * 0.5)
    if y >= FAR_TOPS[x]:
        haze = (y - FAR_TOPS[x]) / 30
        return mix(mix((14, 26, 30), (10, 19, 21), haze), (60, 48, 30), light * 0.3)

    colour = sky(x, y)
    if (x, y) in STARS:
        return (150, 160, 170) if (x + y) % 3 else (210, 205, 170)
    return mix(colour, (90, 64, 34), light * 0.25)


def quantise(colour, x, y):
    # Ordered dithering onto a coarse channel grid keeps gradients as visible pixel bands.
    step = 7.0
    threshold = (BAYER[y % 4][x % 4] + 0.5) / 16.0 - 0.5
    return tuple(
        max(0, min(255, int(round(c / step + threshold) * step))) for c in colour
    )


def main():
    small = Image.new("RGB", (W, H))
    pixels = small.load()
    for y in range(H):
        for x in range(W):
            pixels[x, y] = quantise(scene(x, y), x, y)
    for fx, fy in FIREFLIES:
        pixels[fx, fy] = (214, 236, 120)
    big = small.resize((W * SCALE, H * SCALE), Image.NEAREST).crop((0, 0, WIDTH, HEIGHT))
    out = Path(__file__).resolve().with_name("login_background.png")
    big.save(out, optimize=True)
    print(f"wrote {out} ({WIDTH}x{HEIGHT})")


if __name__ == "__main__":
    main()
