#!/usr/bin/env python3
"""Draws the Tolvane tag's icon, res/tolvane.tif: a small ball hanging from a
larger target block on a chain, the child that follows its target.

Writes a 32x32 uncompressed RGBA TIFF (8 bits a sample, unassociated alpha)
with nothing but the standard library, so the icon can be remade anywhere:

    python3 scripts/make_icon.py [output]   (default: plugin/res/tolvane.tif)
"""

import os
import struct
import sys

SIZE = 32
SUBSAMPLES = 4  # per axis, for smooth edges

TARGET_EDGE = (28, 72, 150)
TARGET_FILL = (74, 134, 222)
TARGET_LIGHT = (150, 192, 245)
CHAIN = (70, 70, 78)
CHILD_EDGE = (168, 84, 10)
CHILD_FILL = (245, 160, 50)
CHILD_LIGHT = (255, 226, 170)


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def ellipse(cx, cy, rx, ry):
    return lambda x, y: ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0


def ring(cx, cy, rx, ry, width):
    outer = ellipse(cx, cy, rx, ry)
    inner = ellipse(cx, cy, rx - width, ry - width)
    return lambda x, y: outer(x, y) and not inner(x, y)


# Back to front; each shape is opaque where it covers.
SHAPES = [
    # The target: a block with an outline and a lit top edge.
    (rounded_rect(4.0, 2.0, 28.0, 14.0, 3.0), TARGET_EDGE),
    (rounded_rect(5.5, 3.5, 26.5, 12.5, 2.0), TARGET_FILL),
    (rounded_rect(7.0, 4.5, 25.0, 6.0, 0.75), TARGET_LIGHT),
    # The chain from the target's underside to the child.
    (ring(16.0, 15.5, 2.0, 3.0, 1.2), CHAIN),
    (ring(16.0, 19.5, 2.0, 3.0, 1.2), CHAIN),
    # The child: a ball with an outline and a highlight.
    (ellipse(16.0, 25.5, 5.5, 5.5), CHILD_EDGE),
    (ellipse(16.0, 25.5, 4.3, 4.3), CHILD_FILL),
    (ellipse(14.5, 24.0, 1.6, 1.3), CHILD_LIGHT),
]


def render():
    """Rows top to bottom of (r, g, b, a) with straight alpha."""
    pixels = []
    n = SUBSAMPLES * SUBSAMPLES
    for py in range(SIZE):
        for px in range(SIZE):
            covered = 0
            sums = [0, 0, 0]
            for sy in range(SUBSAMPLES):
                for sx in range(SUBSAMPLES):
                    x = px + (sx + 0.5) / SUBSAMPLES
                    y = py + (sy + 0.5) / SUBSAMPLES
                    colour = None
                    for inside, c in SHAPES:
                        if inside(x, y):
                            colour = c
                    if colour is not None:
                        covered += 1
                        for i in range(3):
                            sums[i] += colour[i]
            if covered == 0:
                pixels.append((0, 0, 0, 0))
            else:
                rgb = tuple((s + covered // 2) // covered for s in sums)
                pixels.append(rgb + ((255 * covered + n // 2) // n,))
    return pixels


def tiff_bytes(pixels):
    data = b"".join(struct.pack("4B", *p) for p in pixels)
    # Header, then the pixel strip, then the out-of-line values, then the IFD.
    strip_offset = 8
    bits_offset = strip_offset + len(data)
    xres_offset = bits_offset + 8
    yres_offset = xres_offset + 8
    ifd_offset = yres_offset + 8

    SHORT, LONG, RATIONAL = 3, 4, 5
    entries = [  # tag, type, count, value (inline) or offset
        (256, SHORT, 1, SIZE),  # ImageWidth
        (257, SHORT, 1, SIZE),  # ImageLength
        (258, SHORT, 4, bits_offset),  # BitsPerSample
        (259, SHORT, 1, 1),  # Compression: none
        (262, SHORT, 1, 2),  # PhotometricInterpretation: RGB
        (273, LONG, 1, strip_offset),  # StripOffsets
        (274, SHORT, 1, 1),  # Orientation: top left
        (277, SHORT, 1, 4),  # SamplesPerPixel
        (278, SHORT, 1, SIZE),  # RowsPerStrip
        (279, LONG, 1, len(data)),  # StripByteCounts
        (282, RATIONAL, 1, xres_offset),  # XResolution
        (283, RATIONAL, 1, yres_offset),  # YResolution
        (284, SHORT, 1, 1),  # PlanarConfiguration: contiguous
        (296, SHORT, 1, 2),  # ResolutionUnit: inch
        (338, SHORT, 1, 2),  # ExtraSamples: unassociated alpha
    ]
    out = bytearray(b"II*\x00" + struct.pack("<I", ifd_offset))
    out += data
    out += struct.pack("<4H", 8, 8, 8, 8)
    out += struct.pack("<2I", 72, 1)
    out += struct.pack("<2I", 72, 1)
    out += struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        packed = struct.pack("<H", value) + b"\x00\x00" if kind == SHORT and count == 1 \
            else struct.pack("<I", value)
        out += struct.pack("<HHI", tag, kind, count) + packed
    out += struct.pack("<I", 0)  # no further IFD
    return bytes(out)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "plugin", "res", "tolvane.tif")
    with open(path, "wb") as f:
        f.write(tiff_bytes(render()))


if __name__ == "__main__":
    main()
