#!/usr/bin/env python3
"""Draws the PNG icons of the front end (ui/dist/apple-touch-icon.png, ui/dist/og.png) without any
imaging library: flat shapes, written as 8-bit RGB PNG with zlib."""
import os
import struct
import zlib

ACCENT = (0x1F, 0x5F, 0xBF)
WHITE = (0xFF, 0xFF, 0xFF)
SURFACE = (0xF6, 0xF8, 0xFB)


def png(width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # no filter
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9))
            + chunk(b"IEND", b""))


def on_segment(px, py, ax, ay, bx, by, half_width):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    cx, cy = ax + t * dx, ay + t * dy
    return (px - cx) ** 2 + (py - cy) ** 2 <= half_width * half_width


def mark(px, py, cx, cy, size):
    """The V of the logo, centred at (cx, cy), `size` wide."""
    s = size / 48.0
    left = (cx - 24 * s, cy - 19 * s)
    bottom = (cx, cy + 19 * s)
    right = (cx + 24 * s, cy - 19 * s)
    w = 4 * s
    return on_segment(px, py, *left, *bottom, w) or on_segment(px, py, *bottom, *right, w)


def touch_icon(x, y):
    return WHITE if mark(x + 0.5, y + 0.5, 90, 90, 100) else ACCENT


def og_image(x, y):
    px, py = x + 0.5, y + 0.5
    if (px - 600) ** 2 + (py - 315) ** 2 <= 150 ** 2:
        return WHITE if mark(px, py, 600, 315, 180) else ACCENT
    return SURFACE


def main():
    dist = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui", "dist")
    with open(os.path.join(dist, "apple-touch-icon.png"), "wb") as f:
        f.write(png(180, 180, touch_icon))
    with open(os.path.join(dist, "og.png"), "wb") as f:
        f.write(png(1200, 630, og_image))


if __name__ == "__main__":
    main()
