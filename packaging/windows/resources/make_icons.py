#!/usr/bin/env python3
"""Draws the bridge's icons (the program's and the notification area's three states) as
.ico files of 16, 24, 32, 48 and 256 pixels, 32-bit with alpha, so that no image tool is
needed to build: a rounded square in the state's colour with a white bridge arch. Also the
installer's picture (welcome.bmp, 164 × 314, the size its welcome and finish pages show): the
program's icon on its own blue, darkening downwards.

usage: make_icons.py OUTPUT_FOLDER"""
import math
import struct
import sys
from pathlib import Path

STATES = {
    "bridge.ico": (0x1e, 0x88, 0xe5),          # running: blue
    "bridge-trouble.ico": (0xe5, 0x39, 0x35),  # returns failing or platform away: red
    "bridge-paused.ico": (0x75, 0x75, 0x75),   # paused: grey
}
SIZES = (16, 20, 24, 32, 40, 48, 64)


def pixel(x: float, y: float, colour) -> tuple:
    """The colour at (x, y) in a 1 × 1 square, with alpha."""
    r = 0.2
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    if math.hypot(x - cx, y - cy) > r:
        return (0, 0, 0, 0)
    # The arch: a ring's upper half over a deck.
    d = math.hypot(x - 0.5, y - 0.78)
    arch = 0.26 <= d <= 0.36 and y <= 0.78
    deck = 0.18 <= x <= 0.82 and 0.62 <= y <= 0.70
    pier = (0.22 <= x <= 0.30 or 0.70 <= x <= 0.78) and 0.62 <= y <= 0.84
    if arch or deck or pier:
        return (255, 255, 255, 255)
    return (*colour, 255)


def image(size: int, colour) -> bytes:
    """One icon image: BITMAPINFOHEADER, BGRA rows bottom up, then an empty AND mask."""
    rows = []
    samples = 4
    for row in range(size - 1, -1, -1):
        line = bytearray()
        for col in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    p = pixel((col + (sx + 0.5) / samples) / size,
                              (row + (sy + 0.5) / samples) / size, colour)
                    acc = [a + (c * p[3] if i < 3 else c) for i, (a, c) in enumerate(zip(acc, p))]
            n = samples * samples
            alpha = acc[3] / n
            rgb = [int(acc[i] / (acc[3] or 1)) for i in range(3)]
            line += bytes((rgb[2], rgb[1], rgb[0], int(round(alpha))))
        rows.append(bytes(line))
    mask_row = ((size + 31) // 32) * 4
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    return header + b"".join(rows) + bytes(mask_row * size)


def ico(colour) -> bytes:
    images = [image(s, colour) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def picture(width: int = 164, height: int = 314) -> bytes:
    """A 24-bit BMP: a vertical gradient of the running colour with the icon drawn large."""
    top, bottom = (0x1e, 0x88, 0xe5), (0x0d, 0x47, 0xa1)
    side = 112
    left, upper = (width - side) // 2, 56
    rows = []
    for row in range(height - 1, -1, -1):
        line = bytearray()
        mix = row / (height - 1)
        ground = tuple(round(a + (b - a) * mix) for a, b in zip(top, bottom))
        for col in range(width):
            colour = ground
            x, y = (col - left + 0.5) / side, (row - upper + 0.5) / side
            if 0 <= x < 1 and 0 <= y < 1:
                r, g, b, a = pixel(x, y, (0x15, 0x65, 0xc0))
                if a:
                    colour = (r, g, b)
            line += bytes((colour[2], colour[1], colour[0]))
        line += bytes((4 - len(line) % 4) % 4)
        rows.append(bytes(line))
    pixels = b"".join(rows)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    head = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    return head + info + pixels


def main() -> None:
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    for name, colour in STATES.items():
        (folder / name).write_bytes(ico(colour))
    (folder / "welcome.bmp").write_bytes(picture())


if __name__ == "__main__":
    main()
