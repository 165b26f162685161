#!/usr/bin/env python3
"""Draws cmake/windows/varnel.ico, the icon of varnel.exe: a white "V" on a
rounded square in the window's primary blue, at 16, 24, 32, 48, 64 and 256
pixels (PNG entries, which Windows Vista and later read). Pure Python, so it
needs nothing beyond the standard library; run it again after changing it.

    tools/make-windows-icon.py [output.ico]
"""
import math
import struct
import sys
import zlib

BLUE = (13, 110, 253)
WHITE = (255, 255, 255)


def coverage(x, y, size):
    """(background alpha, glyph alpha) of one sample point in [0,1]^2."""
    r = 0.2  # corner radius
    m = 0.02  # margin
    cx = min(max(x, m + r), 1 - m - r)
    cy = min(max(y, m + r), 1 - m - r)
    inside = (x - cx) ** 2 + (y - cy) ** 2 <= r * r and m <= x <= 1 - m and m <= y <= 1 - m
    if not inside:
        return 0.0, 0.0
    # The V: two strokes from the top corners to the bottom middle.
    w = 0.11 if size > 24 else 0.14
    top, bottom = 0.24, 0.78
    glyph = 0.0
    for (x0, y0, x1, y1) in ((0.25, top, 0.5, bottom), (0.75, top, 0.5, bottom)):
        dx, dy = x1 - x0, y1 - y0
        t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy)))
        d = math.hypot(x - (x0 + t * dx), y - (y0 + t * dy))
        if d <= w / 2:
            glyph = 1.0
    return 1.0, glyph


def render(size):
    n = 4  # samples per axis
    rows = []
    for py in range(size):
        row = bytearray([0])  # PNG filter: none
        for px in range(size):
            a = g = 0.0
            for sy in range(n):
                for sx in range(n):
                    ba, ga = coverage((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size, size)
                    a += ba
                    g += ga
            a /= n * n
            g /= n * n
            if a == 0:
                row += bytes(4)
                continue
            mix = g / a
            rgb = [round(BLUE[i] * (1 - mix) + WHITE[i] * mix) for i in range(3)]
            row += bytes(rgb + [round(a * 255)])
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "cmake/windows/varnel.ico"
    sizes = [16, 24, 32, 48, 64, 256]
    images = [render(s) for s in sizes]
    header = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    entries = b""
    for s, img in zip(sizes, images):
        entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    with open(out, "wb") as f:
        f.write(header + entries + b"".join(images))


if __name__ == "__main__":
    main()
