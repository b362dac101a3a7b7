#!/usr/bin/env python3
"""Draws the tray's sixteen icons and the notifications' 256-pixel icon.

Each look (idle or live, for a dark or a light taskbar) at 16, 20, 24 and
32 pixels, drawn on its own pixel grid: a screen seen from the front in the
lower left (a rounded square outline with a filled square inside; at 16
pixels a plain filled rounded square) and a broadcast mark in the upper
right (a dot with two quarter arcs around it, bulging towards the upper
right corner). Live on a light taskbar sits on a near-black rounded tile.
The files are 8-bit RGBA PNGs with a transparent ground, written with zlib
only, so that the same script gives the same bytes again.

  scripts/draw-tray-icons.py            # writes the checked-in files
"""

import math
import os
import struct
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
TRAY_DIR = os.path.join(ROOT, "app", "src", "tray_theme", "icons")
TOAST_ICON = os.path.join(ROOT, "app", "src", "toast_identity", "icon", "notification.png")

WHITE = (0xFF, 0xFF, 0xFF)
NEAR_BLACK = (0x1B, 0x1B, 0x1F)
LIME = (0xBF, 0xF2, 0x3A)
TILE = (0x12, 0x12, 0x14)
SAMPLES = 4  # per axis, for the edges' coverage


def rounded_rect(x, y, x0, y0, x1, y1, r):
    """Whether (x, y) lies in the rectangle with corners rounded by r."""
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def glyph(size):
    """The glyph as a function of a point in [0, size)² giving whether it is inked."""
    s = float(size)
    # The screen: the lower-left two thirds.
    sx0, sy0, sx1, sy1 = 0.06 * s, 0.40 * s, 0.60 * s, 0.94 * s
    stroke = max(1.0, 0.09 * s)
    radius = 0.11 * s
    inner = 0.155 * s
    # The broadcast mark: centred near the screen's upper right corner.
    cx, cy = 0.66 * s, 0.34 * s
    dot = max(0.9, 0.07 * s)
    arcs = [(0.15 * s, max(0.9, 0.065 * s)), (0.26 * s, max(0.9, 0.065 * s))]
    plain = size <= 16

    def inked(x, y):
        if plain:
            if rounded_rect(x, y, sx0, sy0, sx1, sy1, radius):
                return True
        else:
            if rounded_rect(x, y, sx0, sy0, sx1, sy1, radius) and not rounded_rect(
                x, y, sx0 + stroke, sy0 + stroke, sx1 - stroke, sy1 - stroke, max(0.0, radius - stroke)
            ):
                return True
            if sx0 + inner <= x <= sx1 - inner and sy0 + inner <= y <= sy1 - inner:
                return True
        dx, dy = x - cx, cy - y  # up is positive
        d = math.hypot(dx, dy)
        if d <= dot:
            return True
        # Quarter arcs towards the upper right: both offsets positive, with
        # rounded ends kept inside the quarter.
        if dx >= 0 and dy >= 0:
            for r, w in arcs:
                if abs(d - r) <= w / 2 + 0.35:
                    return True
        return False

    return inked


def draw(size, colour, tile=None):
    inked = glyph(size)
    tile_r = 0.22 * size
    pixels = bytearray()
    for py in range(size):
        pixels.append(0)  # filter: none
        for px in range(size):
            ink = back = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = px + (sx + 0.5) / SAMPLES
                    y = py + (sy + 0.5) / SAMPLES
                    if inked(x, y):
                        ink += 1
                    elif tile and rounded_rect(x, y, 0, 0, size, size, tile_r):
                        back += 1
            n = SAMPLES * SAMPLES
            a_ink, a_back = ink / n, back / n
            alpha = a_ink + a_back
            if alpha <= 0:
                pixels += bytes((0, 0, 0, 0))
                continue
            rgb = [
                round((colour[i] * a_ink + (tile[i] if tile else 0) * a_back) / alpha) for i in range(3)
            ]
            pixels += bytes(rgb + [round(alpha * 255)])
    return png(size, size, bytes(pixels))


def png(width, height, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    os.makedirs(TRAY_DIR, exist_ok=True)
    looks = {
        ("idle", "dark"): (WHITE, None),
        ("idle", "light"): (NEAR_BLACK, None),
        ("live", "dark"): (LIME, None),
        ("live", "light"): (LIME, TILE),
    }
    for (state, taskbar), (colour, tile) in looks.items():
        for size in (16, 20, 24, 32):
            with open(os.path.join(TRAY_DIR, f"{state}-{taskbar}-{size}.png"), "wb") as out:
                out.write(draw(size, colour, tile))
    os.makedirs(os.path.dirname(TOAST_ICON), exist_ok=True)
    with open(TOAST_ICON, "wb") as out:
        out.write(draw(256, LIME, TILE))


if __name__ == "__main__":
    main()
