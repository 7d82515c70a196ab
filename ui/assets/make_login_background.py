#!/usr/bin/python3
"""Draws the launcher's backdrop: a lantern-lit marsh at dusk.

Rows of tree silhouettes stand one behind the other, each paler with the fog between them; the
last light of the sky sits low behind them, a few lanterns on posts in the marsh throw a warm
glow and long reflections on the still water, and far lights and fireflies glint here and there.
The page lays dark washes over the picture (darkest at the left, where its text is), so the
scene keeps its interest in the middle and towards the right and fades out at every border:
nothing in it ends in a straight line that a window size could reveal.

Run it from anywhere; it rewrites login_background.png beside itself:
    /usr/bin/python3 ui/assets/make_login_background.py
Needs Debian's python3-pil. The output is the same on every run (fixed random seed).
"""

import math
import random
from pathlib import Path

from PIL import Image, ImageChops, ImageDraw, ImageFilter

WIDTH, HEIGHT = 1672, 941
HORIZON = 0.47 * HEIGHT      # where the far shore meets the water
rng = random.Random(4719)


def mix(a, b, t):
    t = max(0.0, min(1.0, t))
    return tuple(round(a[i] + (b[i] - a[i]) * t) for i in range(3))


def smooth_noise(seed, count, spacing):
    """1-D value noise: random knots every `spacing` pixels, cosine-interpolated, 0..1."""
    local = random.Random(seed)
    knots = [local.random() for _ in range(count // spacing + 3)]

    def at(x):
        i, f = divmod(x / spacing, 1)
        f = (1 - math.cos(f * math.pi)) / 2
        return knots[int(i)] * (1 - f) + knots[int(i) + 1] * f

    return [at(x) for x in range(count)]


def vertical_gradient(stops):
    """A full-size image whose rows run through `stops`: (fraction of the height, colour)."""
    column = Image.new("RGB", (1, HEIGHT))
    for y in range(HEIGHT):
        t = y / (HEIGHT - 1)
        for (t0, c0), (t1, c1) in zip(stops, stops[1:]):
            if t0 <= t <= t1:
                column.putpixel((0, y), mix(c0, c1, (t - t0) / (t1 - t0)))
                break
    return column.resize((WIDTH, HEIGHT))


def soft_spot(centre, radii, colour, strength):
    """A warm glow: an ellipse of `colour` that fades smoothly to black."""
    spot = Image.new("L", (WIDTH, HEIGHT), 0)
    x, y = centre
    rx, ry = radii
    ImageDraw.Draw(spot).ellipse((x - rx / 2, y - ry / 2, x + rx / 2, y + ry / 2), fill=round(255 * strength))
    spot = spot.filter(ImageFilter.GaussianBlur(max(rx, ry) / 3))
    return Image.composite(Image.new("RGB", (WIDTH, HEIGHT), colour), Image.new("RGB", (WIDTH, HEIGHT)), spot)


def treeline(seed, base, height, density, where=lambda u: 1.0):
    """Top outline of a row of trees: ragged firs and clumped broadleaves over a rolling base.
    `where(u)` scales the trees' height at the fraction u of the width (0 leaves a gap)."""
    roll = smooth_noise(seed, WIDTH, 180)
    tops = [base - roll[x] * height * 0.3 for x in range(WIDTH)]
    local = random.Random(seed)
    x = local.uniform(-40, 0)
    while x < WIDTH + 40:
        tall = height * local.uniform(0.5, 1.0) * where(min(1.0, max(0.0, x / WIDTH)))
        half = max(2.0, tall * local.uniform(0.15, 0.24))
        fir = local.random() < 0.65
        # A broadleaf is a clump of rounded crowns.
        crowns = [(local.uniform(-0.5, 0.5) * half, local.uniform(0.6, 1.0) * half, local.uniform(0.65, 1.0))
                  for _ in range(local.randrange(3, 6))]
        tiers = local.uniform(7, 12)
        for px in range(int(x - half * 1.3), int(x + half * 1.3) + 1):
            if not 0 <= px < WIDTH:
                continue
            d = abs(px - x) / half
            if fir:
                # Branch tiers stick out a little further than the cone's line, then step back.
                cone = tall * (1 - d)
                notch = (cone % tiers) / tiers
                rise = cone + tall * 0.08 * (1 - notch) * (d > 0.08) if d <= 1 else 0
            else:
                rise = 0
                for cx, r, lift in crowns:
                    dx = (px - x - cx) / r
                    if abs(dx) < 1:
                        # Shoulders slope down to the next crown instead of dropping straight.
                        shoulder = (tall * lift - r) * (1 - 0.6 * abs(dx))
                        rise = max(rise, shoulder + r * math.sqrt(1 - dx * dx))
                # The trunk under the crowns.
                if abs(px - x) < max(1.0, half * 0.08):
                    rise = max(rise, tall * 0.5)
            tops[px] = min(tops[px], base - rise)
        x += half * local.uniform(0.9, 2.0) / density
    return tops


def silhouette(tops, colour, bottom=HEIGHT):
    layer = Image.new("RGBA", (WIDTH, HEIGHT), (0, 0, 0, 0))
    outline = [(x, tops[x]) for x in range(WIDTH)] + [(WIDTH - 1, bottom), (0, bottom)]
    ImageDraw.Draw(layer).polygon(outline, fill=colour + (255,))
    return layer


def fog_band(centre, thickness, opacity, colour=(196, 188, 198)):
    """A soft horizontal bank of fog whose density wanders along its length."""
    mask = Image.new("L", (WIDTH, HEIGHT), 0)
    draw = ImageDraw.Draw(mask)
    wander = smooth_noise(int(centre), WIDTH, 140)
    for x in range(0, WIDTH, 4):
        half = thickness * (0.5 + wander[x])
        draw.rectangle((x, centre - half / 2, x + 4, centre + half / 2), fill=round(255 * opacity * (0.45 + wander[x])))
    mask = mask.filter(ImageFilter.GaussianBlur(thickness * 0.6))
    layer = Image.new("RGBA", (WIDTH, HEIGHT), colour + (0,))
    layer.putalpha(mask)
    return layer


# Lanterns on posts standing in the marsh: (x, y of the flame, post height, size).
# The flames stand a little above the far shore, where the page's dark washes are thinnest.
LANTERNS = [(0.41 * WIDTH, HORIZON - 70, 200, 1.3), (0.63 * WIDTH, HORIZON - 40, 150, 1.0),
            (0.53 * WIDTH, HORIZON - 30, 90, 0.7), (0.80 * WIDTH, HORIZON - 90, 250, 1.5)]
WARM = (255, 176, 84)
FLAME = (255, 226, 150)


def land(scene):
    # Far to near: each row darker and less veiled, with fog lying at its foot.
    rows = [
        (5, HORIZON - 18, 110, 1.4, (62, 56, 72), lambda u: 1.0),
        (11, HORIZON - 6, 160, 1.1, (40, 38, 52), lambda u: 1.0),
        (17, HORIZON + 6, 230, 0.8, (22, 23, 31), lambda u: 0.55 + 0.45 * abs(2 * u - 1)),
    ]
    for seed, base, tall, density, colour, where in rows:
        scene.alpha_composite(silhouette(treeline(seed, base, tall, density, where), colour, round(HORIZON + 14)))
        scene.alpha_composite(fog_band(base - 6, 40, 0.55))

    # A few lit windows and camp lights far away in the trees.
    glints = Image.new("RGB", (WIDTH, HEIGHT))
    draw = ImageDraw.Draw(glints)
    for _ in range(7):
        x, y = rng.uniform(0.3, 0.95) * WIDTH, HORIZON - rng.uniform(6, 30)
        draw.rectangle((x - 1, y - 1, x + 1, y + 1), fill=(255, 196, 110))
    glow = glints.filter(ImageFilter.GaussianBlur(6))
    return ImageChops.screen(ImageChops.screen(scene.convert("RGB"), glints), ImageChops.screen(glow, glow))


def water(scene):
    """Still water below the shore: the scene above, mirrored, darkened and streaked."""
    top = round(HORIZON)
    above = scene.crop((0, 2 * top - HEIGHT, WIDTH, top)).transpose(Image.FLIP_TOP_BOTTOM)
    mirror = above.filter(ImageFilter.BoxBlur(2)).resize((WIDTH // 3, above.height)).resize(above.size)
    darken = Image.new("RGB", mirror.size, (10, 14, 20))
    depth = vertical_gradient([(0, (170,) * 3), (1, (235,) * 3)]).convert("L").crop((0, top, WIDTH, HEIGHT))
    reflection = Image.composite(darken, mirror, depth.resize(mirror.size))
    # Faint ripples: thin lighter lines that break the mirror up.
    ripples = Image.new("L", mirror.size, 0)
    draw = ImageDraw.Draw(ripples)
    for _ in range(260):
        y = rng.uniform(0, mirror.height) ** 1.15 / mirror.height ** 0.15
        x = rng.uniform(-100, WIDTH)
        draw.line((x, y, x + rng.uniform(30, 160) * (1 + y / 80), y), fill=rng.randrange(14, 40))
    ripples = ripples.filter(ImageFilter.GaussianBlur(1))
    reflection = ImageChops.add(reflection, Image.merge("RGB", (ripples, ripples, ripples)))
    # The water comes up to the shore softly, not along a ruled line.
    shore = Image.new("L", reflection.size, 255)
    ImageDraw.Draw(shore).rectangle((0, 0, WIDTH, 10), fill=0)
    scene.paste(reflection, (0, top), shore.filter(ImageFilter.GaussianBlur(8)))
    return scene


def lanterns(scene):
    posts = Image.new("RGBA", (WIDTH, HEIGHT), (0, 0, 0, 0))
    draw = ImageDraw.Draw(posts)
    light = Image.new("RGB", (WIDTH, HEIGHT))
    for x, y, post, size in LANTERNS:
        dark = (14, 12, 12, 255)
        draw.rectangle((x - 3 * size, y + 6 * size, x + 3 * size, y + post), fill=dark)
        draw.rectangle((x - 7 * size, y - 9 * size, x + 7 * size, y + 8 * size), fill=dark)
        draw.polygon(((x - 9 * size, y - 9 * size), (x + 9 * size, y - 9 * size), (x, y - 17 * size)), fill=dark)
        light = ImageChops.screen(light, soft_spot((x, y), (520 * size, 380 * size), WARM, 0.55))
        light = ImageChops.screen(light, soft_spot((x, y), (110 * size, 110 * size), WARM, 1.0))
        # The long wavering reflection straight below the flame.
        streak = Image.new("L", (WIDTH, HEIGHT), 0)
        sdraw = ImageDraw.Draw(streak)
        reflection_top = y + post + 6
        for i in range(int(HEIGHT - reflection_top)):
            yy = reflection_top + i
            wobble = 2 * size * math.sin(i / 9.0)
            broken = 0.55 + 0.45 * math.sin(i / 2.3) * math.sin(i / 7.1)
            sdraw.line((x - 6 * size + wobble, yy, x + 6 * size + wobble, yy), fill=max(0, round((150 - i * 0.8) * broken)))
        streak = streak.filter(ImageFilter.GaussianBlur(3 * size))
        light = ImageChops.screen(light, Image.composite(Image.new("RGB", (WIDTH, HEIGHT), WARM), Image.new("RGB", (WIDTH, HEIGHT)), streak))
    scene = Image.alpha_composite(scene.convert("RGBA"), posts).convert("RGB")
    scene = ImageChops.screen(scene, light)
    flames = ImageDraw.Draw(scene)
    for x, y, _, size in LANTERNS:
        flames.rectangle((x - 4 * size, y - 6 * size, x + 4 * size, y + 5 * size), fill=FLAME)
        flames.rectangle((x - 0.8 * size, y - 6 * size, x + 0.8 * size, y + 5 * size), fill=(120, 70, 36))
    return scene


def reeds(scene):
    """Reed beds and tussocks, black against the water, thickest at the bottom corners."""
    layer = Image.new("RGBA", (WIDTH, HEIGHT), (0, 0, 0, 0))
    draw = ImageDraw.Draw(layer)
    banks = [(0.0, 0.30, HEIGHT - 40), (0.22, 0.36, HORIZON + 80), (0.6, 1.0, HEIGHT - 90)]
    for start, end, foot in banks:
        for _ in range(int((end - start) * 900)):
            u = rng.uniform(start, end)
            edge = min(u - start, end - u) / (end - start)
            x = u * WIDTH
            y = foot + rng.uniform(-6, 30) + (1 - min(1, edge * 4)) * 30
            tall = rng.uniform(18, 90) * min(1.0, 0.3 + edge * 3) * (1.6 if foot > HEIGHT - 100 else 0.8)
            lean = rng.uniform(-0.35, 0.35) * tall
            draw.line((x, y, x + lean, y - tall), fill=(8, 9, 10, 255), width=rng.choice((1, 2, 2, 3)))
        # The bank the reeds stand on: a low mound, wider than the reeds.
        draw.ellipse((start * WIDTH - 60, foot + 8, end * WIDTH + 60, foot + 44), fill=(9, 10, 11, 255))
    layer = layer.filter(ImageFilter.GaussianBlur(0.8))
    return Image.alpha_composite(scene.convert("RGBA"), layer).convert("RGB")


def fireflies(scene):
    dots = Image.new("RGB", (WIDTH, HEIGHT))
    draw = ImageDraw.Draw(dots)
    for _ in range(22):
        x, y = rng.uniform(0.3, 0.97) * WIDTH, rng.uniform(0.42, 0.9) * HEIGHT
        draw.ellipse((x - 1.5, y - 1.5, x + 1.5, y + 1.5), fill=(226, 240, 150))
    halo = dots.filter(ImageFilter.GaussianBlur(5))
    return ImageChops.screen(scene, ImageChops.screen(dots, ImageChops.add(halo, halo)))


def main():
    sky = vertical_gradient([
        (0.0, (18, 20, 38)),
        (0.2, (48, 44, 74)),
        (0.36, (140, 90, 90)),
        (0.47, (236, 156, 92)),
        (1.0, (236, 156, 92)),
    ])
    # The sun has just gone down a little right of the middle.
    sky = ImageChops.screen(sky, soft_spot((0.56 * WIDTH, HORIZON), (1500, 520), (160, 84, 36), 0.8))
    scene = land(sky.convert("RGBA"))
    scene = water(scene)
    scene = Image.alpha_composite(scene.convert("RGBA"), fog_band(HORIZON + 16, 50, 0.45, (120, 118, 130))).convert("RGB")
    scene = lanterns(scene)
    scene = reeds(scene)
    scene = fireflies(scene)
    # 256 colours with error diffusion: the dither keeps the long gradients from banding, and the
    # file stays small enough to decode quickly while the window starts.
    palette = scene.quantize(colors=256, method=Image.Quantize.MEDIANCUT)
    scene = scene.quantize(palette=palette, dither=Image.Dither.FLOYDSTEINBERG)
    out = Path(__file__).resolve().with_name("login_background.png")
    scene.save(out, optimize=True)
    print(f"wrote {out} ({WIDTH}x{HEIGHT})")


if __name__ == "__main__":
    main()
