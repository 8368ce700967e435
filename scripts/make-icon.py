#!/usr/bin/env python3
"""Draws the application icon (the rosette of web/emblem.svg on a rounded navy square) as PNG.

Writes assets/icon.png (256 x 256, the one served at /icon.png and compiled in),
assets/icon-16.png ... icon-128.png, and assets/nalumir.ico, which holds all six
PNGs unchanged for the Windows icon group (assets/nalumir.rc).
Standard library only; the output is the same byte for byte on every run.

Usage: python3 scripts/make-icon.py [output folder; default: the repository's assets folder]
"""

import math
import os
import struct
import sys
import zlib
from xml.etree import ElementTree

# The rosette, its colours and the canvas come from the emblem's own drawing,
# web/emblem.svg, so that the icon cannot drift from the pages' emblem: rings on
# the corners of a hexagon (first at the top, then clockwise), the ring colour,
# the core's outline colour and the centre dot. What only the icon has (the navy
# square, the violet rings, the enlargement, the stroke widths) is set here.
SVG = "{http://www.w3.org/2000/svg}"


def read_emblem(path):
    root = ElementTree.parse(path).getroot()
    _, _, width, _ = (float(v) for v in root.get("viewBox").split())
    circles = root.findall(SVG + "circle")
    group = root.find(SVG + "g")
    rings = group.findall(SVG + "circle")
    core, dot = circles[1], circles[-1]
    return {
        "canvas": width,
        "ring_centres": tuple((int(c.get("cx")), int(c.get("cy"))) for c in rings),
        "ring_radius": int(rings[0].get("r")),
        "ring_colour": colour(group.get("stroke")),
        "core_outline": colour(core.get("stroke")),
        "dot_radius": int(dot.get("r")),
        "dot_colour": colour(dot.get("fill")),
    }


def colour(text):
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


EMBLEM = read_emblem(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                  "web", "emblem.svg"))
CANVAS = EMBLEM["canvas"]
CENTRE = CANVAS / 2

NAVY = (0x0C, 0x14, 0x2A)
MINT = EMBLEM["core_outline"]
RING_MINT = EMBLEM["ring_colour"]
RING_VIOLET = (0xA9, 0x8B, 0xFF)
CORE_DOT = EMBLEM["dot_colour"]

RING_CENTRES = EMBLEM["ring_centres"]
RING_RADIUS = EMBLEM["ring_radius"]
DOT_RADIUS = EMBLEM["dot_radius"]
# The icon shows the rosette enlarged so that it fills the square.
ROSETTE_SCALE = 1.45
RING_WIDTH = 7

SQUARE_HALF = 146
SQUARE_CORNER = 52
OUTLINE_WIDTH = 8

SUBSAMPLES = 4  # per axis, on pixels that an edge crosses
SIZES = (16, 32, 48, 64, 128, 256)


# ---- Shapes as signed distances (negative inside), in canvas units ----

def disc(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def ring(cx, cy, r, width):
    return lambda x, y: abs(math.hypot(x - cx, y - cy) - r) - width / 2


def rounded_square(half, corner):
    def distance(x, y):
        qx = abs(x - CENTRE) - (half - corner)
        qy = abs(y - CENTRE) - (half - corner)
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        return outside + min(max(qx, qy), 0.0) - corner
    return distance


def rounded_frame(half, corner, width):
    inner = rounded_square(half - width, max(corner - width, 0.0))
    outer = rounded_square(half, corner)
    return lambda x, y: max(outer(x, y), -inner(x, y))


def solid(colour):
    return lambda x, y: colour


def layers(scale):
    """The picture, bottom to top, as (distance, paint) pairs. Strokes are kept at
    least about a pixel wide so that the small icons still show the rings."""
    def stroke(width):
        return max(width, 1.1 / scale)

    def enlarged(value):
        return CENTRE + (value - CENTRE) * ROSETTE_SCALE

    items = [
        (rounded_square(SQUARE_HALF, SQUARE_CORNER), solid(NAVY)),
        (rounded_frame(SQUARE_HALF, SQUARE_CORNER, stroke(OUTLINE_WIDTH)), solid(MINT)),
    ]
    for index, (cx, cy) in enumerate(RING_CENTRES):
        colour = RING_MINT if index % 2 == 0 else RING_VIOLET
        shape = ring(enlarged(cx), enlarged(cy), RING_RADIUS * ROSETTE_SCALE, stroke(RING_WIDTH))
        items.append((shape, solid(colour)))
    items.append((disc(CENTRE, CENTRE, DOT_RADIUS * ROSETTE_SCALE), solid(CORE_DOT)))
    return items


# ---- Rasterizer ----

def coverage(distance, x, y, pixel):
    """Share of the pixel (centre x, y; side `pixel` canvas units) inside the shape."""
    d = distance(x, y)
    reach = pixel * 0.75  # a little over half the pixel's diagonal
    if d >= reach:
        return 0.0
    if d <= -reach:
        return 1.0
    inside = 0
    step = pixel / SUBSAMPLES
    start = -pixel / 2 + step / 2
    for j in range(SUBSAMPLES):
        for i in range(SUBSAMPLES):
            if distance(x + start + i * step, y + start + j * step) < 0:
                inside += 1
    return inside / (SUBSAMPLES * SUBSAMPLES)


def render(size):
    """RGBA rows of the picture at size x size pixels."""
    pixel = CANVAS / size
    picture = layers(size / CANVAS)
    rows = []
    for py in range(size):
        row = bytearray()
        y = (py + 0.5) * pixel
        for px in range(size):
            x = (px + 0.5) * pixel
            # Premultiplied "over" compositing, bottom to top.
            r = g = b = a = 0.0
            for distance, paint in picture:
                c = coverage(distance, x, y, pixel)
                if c == 0.0:
                    continue
                cr, cg, cb = paint(x, y)
                r = cr * c + r * (1 - c)
                g = cg * c + g * (1 - c)
                b = cb * c + b * (1 - c)
                a = c + a * (1 - c)
            if a > 0:
                row += bytes((round(r / a), round(g / a), round(b / a), round(a * 255)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


# ---- PNG writer ----

def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filtered(row, prior, kind):
    out = bytearray(len(row))
    for i, value in enumerate(row):
        left = row[i - 4] if i >= 4 else 0
        up = prior[i]
        corner = prior[i - 4] if i >= 4 else 0
        if kind == 0:
            predicted = 0
        elif kind == 1:
            predicted = left
        elif kind == 2:
            predicted = up
        elif kind == 3:
            predicted = (left + up) // 2
        else:
            predicted = paeth(left, up, corner)
        out[i] = (value - predicted) & 0xFF
    return bytes(out)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def filtered_image(rows, size, choose):
    prior = bytes(size * 4)
    raw = bytearray()
    for row in rows:
        kind, data = choose(row, prior)
        raw.append(kind)
        raw += data
        prior = row
    return bytes(raw)


def fixed_filter(kind):
    return lambda row, prior: (kind, filtered(row, prior, kind))


def smallest_sum_filter(row, prior):
    # The usual heuristic: the filter whose output has the smallest sum of signed bytes.
    best = None
    for kind in range(5):
        data = filtered(row, prior, kind)
        cost = sum(v if v < 128 else 256 - v for v in data)
        if best is None or cost < best[0]:
            best = (cost, kind, data)
    return best[1], best[2]


def encode_png(rows, size):
    # Flat colours with anti-aliased edges compress best with different filters at
    # different sizes, so every choice is tried and the smallest kept.
    choices = [fixed_filter(kind) for kind in range(5)] + [smallest_sum_filter]
    idat = min((zlib.compress(filtered_image(rows, size, c), 9) for c in choices), key=len)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", idat) + chunk(b"IEND", b""))


def encode_ico(pngs):
    """An icon file whose images are the PNGs themselves, smallest first; Windows
    reads PNG-compressed entries as they are (the width byte 0 means 256)."""
    header = struct.pack("<HHH", 0, 1, len(pngs))
    entries = b""
    offset = len(header) + 16 * len(pngs)
    for size, data in pngs:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return header + entries + b"".join(data for _, data in pngs)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "assets")
    os.makedirs(folder, exist_ok=True)
    pngs = []
    for size in SIZES:
        name = "icon.png" if size == 256 else "icon-%d.png" % size
        data = encode_png(render(size), size)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        print("%s: %d bytes" % (name, len(data)))
        pngs.append((size, data))
    ico = encode_ico(sorted(pngs))
    with open(os.path.join(folder, "nalumir.ico"), "wb") as f:
        f.write(ico)
    print("nalumir.ico: %d bytes" % len(ico))


if __name__ == "__main__":
    main()
