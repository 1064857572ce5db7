#!/usr/bin/env python3
"""Draws the application icon: Icon.png (400x400 RGBA) and windows/raziviz.ico.

Run from anywhere: python3 src/ui/MakeIcon.py. Only the standard library is
used, so the picture can be redrawn on any machine. The picture is a rounded
blue-to-teal tile with two white nodes joined by a tunnel band, and an amber
dot travelling through it.
"""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# Supersampling per axis; 4x4 samples per pixel keeps the edges smooth.
SAMPLES = 4


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(len(a)))


def rounded_rect_sdf(x, y, cx, cy, half, radius):
    qx = abs(x - cx) - (half - radius)
    qy = abs(y - cy) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - radius


def segment_distance(x, y, ax, ay, bx, by):
    px, py = x - ax, y - ay
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, (px * dx + py * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - dx * t, py - dy * t)


NODE_A = (0.29, 0.69)
NODE_B = (0.71, 0.31)
BLUE = (0.15, 0.39, 0.92)
TEAL = (0.08, 0.72, 0.65)
WHITE = (1.0, 1.0, 1.0)
AMBER = (0.98, 0.68, 0.14)


def sample(u, v):
    """Straight (not premultiplied) RGBA of one point, u and v in [0, 1]."""
    tile = rounded_rect_sdf(u, v, 0.5, 0.5, 0.46, 0.19)
    if tile > 0.0:
        return (0.0, 0.0, 0.0, 0.0)
    color = mix(BLUE, TEAL, (u + v) / 2.0)
    # A soft highlight along the top edge of the tile.
    if v < 0.5:
        color = mix(color, WHITE, 0.10 * (0.5 - v))
    band = segment_distance(u, v, *NODE_A, *NODE_B)
    dist_a = math.hypot(u - NODE_A[0], v - NODE_A[1])
    dist_b = math.hypot(u - NODE_B[0], v - NODE_B[1])
    # Outer rings around the nodes, then the nodes, then the band between them.
    if abs(dist_a - 0.145) < 0.022 or abs(dist_b - 0.145) < 0.022:
        color = mix(color, WHITE, 0.55)
    if dist_a < 0.095 or dist_b < 0.095 or band < 0.045:
        color = WHITE
    if band < 0.018 and dist_a > 0.095 and dist_b > 0.095:
        color = mix(WHITE, BLUE, 0.35)
    if math.hypot(u - 0.5, v - 0.5) < 0.048:
        color = AMBER
    return (color[0], color[1], color[2], 1.0)


def render(size):
    rows = []
    step = 1.0 / (size * SAMPLES)
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                v = (py * SAMPLES + sy + 0.5) * step
                for sx in range(SAMPLES):
                    u = (px * SAMPLES + sx + 0.5) * step
                    r, g, b, a = sample(u, v)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SAMPLES * SAMPLES
            alpha = acc[3] / n
            if alpha > 0.0:
                rgb = [acc[i] / acc[3] for i in range(3)]
            else:
                rgb = [0.0, 0.0, 0.0]
            row += bytes(int(round(c * 255)) for c in rgb)
            row.append(int(round(alpha * 255)))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + r for r in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """An .ico whose entries are PNG images (sizes up to 256)."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        body += data
    return out + body


def main():
    with open(os.path.join(HERE, "Icon.png"), "wb") as f:
        f.write(png(400, render(400)))
    entries = [(s, png(s, render(s))) for s in (256, 48, 32, 16)]
    with open(os.path.join(HERE, "windows", "raziviz.ico"), "wb") as f:
        f.write(ico(entries))


if __name__ == "__main__":
    main()
