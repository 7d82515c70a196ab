#!/usr/bin/env python3
"""Draws the launcher icon and writes it in every size the program and the desktop use.

The artwork is drawn once at a large size and scaled down, so every size shows the same
picture. Output (32-bit RGBA):
  icons/hicolor/<N>x<N>/apps/com.tamberlinworks.brackwen.launcher.png  for N in SIZES
  icons/brackwen-launcher.ico                                          all sizes in one file

Run from anywhere: python3 packaging/make_icons.py  (needs python3-pil).
"""

import math
import pathlib

from PIL import Image, ImageDraw, ImageFilter

ICON_NAME = "com.tamberlinworks.brackwen.launcher"
SIZES = (16, 24, 32, 48, 64, 128, 256)
CANVAS = 1024

HERE = pathlib.Path(__file__).resolve().parent


def vertical_gradient(size, top, bottom):
    gradient = Image.new("RGBA", (1, size))
    for y in range(size):
        t = y / (size - 1)
        gradient.putpixel((0, y), tuple(round(a + (b - a) * t) for a, b in zip(top, bottom)))
    return gradient.resize((size, size))


def rounded_mask(size, inset, radius):
    mask = Image.new("L", (size, size), 0)
    ImageDraw.Draw(mask).rounded_rectangle((inset, inset, size - inset, size - inset), radius, fill=255)
    return mask


def frond_points(t):
    """A point on the frond's stem, t from 0 (base) to 1 (tip), and the stem's direction there."""
    # A gentle curve from the lower left towards the upper right, rolling over at the tip.
    x = 300 + 430 * t + 60 * math.sin(math.pi * t)
    y = 820 - 620 * t + 90 * t * t
    dx = 430 + 60 * math.pi * math.cos(math.pi * t)
    dy = -620 + 180 * t
    length = math.hypot(dx, dy)
    return (x, y), (dx / length, dy / length)


def draw_frond(draw, colour):
    steps = 200
    stem = [frond_points(i / steps)[0] for i in range(steps + 1)]
    draw.line(stem, fill=colour, width=34, joint="curve")
    # Leaflets in pairs, longest near the base, shrinking towards the tip.
    pairs = 9
    for i in range(pairs):
        t = 0.12 + 0.8 * i / pairs
        (x, y), (dx, dy) = frond_points(t)
        length = 250 * (1.0 - t) + 40
        width = 46 * (1.0 - t) + 18
        for side in (-1, 1):
            # Normal to the stem, swept forward towards the tip.
            nx, ny = -dy * side, dx * side
            lx, ly = nx * 0.8 + dx * 0.6, ny * 0.8 + dy * 0.6
            norm = math.hypot(lx, ly)
            lx, ly = lx / norm, ly / norm
            # Across the leaflet, for its width.
            px, py = -ly, lx
            tip = (x + lx * length, y + ly * length)
            mid = (x + lx * length * 0.4, y + ly * length * 0.4)
            draw.polygon([(x, y), (mid[0] + px * width / 2, mid[1] + py * width / 2), tip,
                          (mid[0] - px * width / 2, mid[1] - py * width / 2)], fill=colour)
    tip, _ = frond_points(1.0)
    draw.ellipse((tip[0] - 26, tip[1] - 26, tip[0] + 26, tip[1] + 26), fill=colour)


def artwork():
    inset, radius = 40, 210
    background = vertical_gradient(CANVAS, (27, 92, 84, 255), (10, 32, 38, 255))
    icon = Image.new("RGBA", (CANVAS, CANVAS), (0, 0, 0, 0))

    # A soft shadow under the tile keeps it readable on light and dark panels alike.
    shadow = Image.new("RGBA", (CANVAS, CANVAS), (0, 0, 0, 0))
    shadow.paste((0, 0, 0, 110), (0, 0), rounded_mask(CANVAS, inset + 6, radius).transform(
        (CANVAS, CANVAS), Image.AFFINE, (1, 0, 0, 0, 1, -14)))
    icon = Image.alpha_composite(icon, shadow.filter(ImageFilter.GaussianBlur(18)))

    tile = Image.new("RGBA", (CANVAS, CANVAS), (0, 0, 0, 0))
    tile.paste(background, (0, 0), rounded_mask(CANVAS, inset, radius))
    glow = Image.new("RGBA", (CANVAS, CANVAS), (0, 0, 0, 0))
    ImageDraw.Draw(glow).ellipse((250, 120, 900, 770), fill=(120, 220, 180, 70))
    glow = glow.filter(ImageFilter.GaussianBlur(90))
    tile = Image.alpha_composite(tile, Image.composite(glow, Image.new("RGBA", glow.size), rounded_mask(CANVAS, inset, radius)))
    icon = Image.alpha_composite(icon, tile)

    frond = Image.new("RGBA", (CANVAS, CANVAS), (0, 0, 0, 0))
    draw_frond(ImageDraw.Draw(frond), (236, 214, 140, 255))
    icon = Image.alpha_composite(icon, frond)

    # A thin light rim gives the tile an edge at the smallest sizes.
    rim = Image.new("RGBA", (CANVAS, CANVAS), (0, 0, 0, 0))
    ImageDraw.Draw(rim).rounded_rectangle((inset, inset, CANVAS - inset, CANVAS - inset), radius,
                                          outline=(255, 255, 255, 60), width=10)
    return Image.alpha_composite(icon, rim)


def main():
    picture = artwork()
    images = {}
    for size in SIZES:
        image = picture.resize((size, size), Image.LANCZOS)
        images[size] = image
        target = HERE / "icons" / "hicolor" / f"{size}x{size}" / "apps" / f"{ICON_NAME}.png"
        target.parent.mkdir(parents=True, exist_ok=True)
        image.save(target, format="PNG", optimize=True)
    images[256].save(HERE / "icons" / "brackwen-launcher.ico", format="ICO",
                     sizes=[(size, size) for size in SIZES])


if __name__ == "__main__":
    main()
