#!/usr/bin/env python3
"""Makes the desktop icon from Image1's picture: ipod.bmp (60 x 66, 24-bit)
centred on a square, its magenta key colour made transparent, scaled to
128 x 128 pixels and written as a PNG.

Usage: make_icon.py ipod.bmp OUTPUT.png   (standard library only)
"""
import struct
import sys
import zlib

SIZE = 128
KEY = (255, 0, 255)


def read_bmp(path):
    data = open(path, "rb").read()
    offset, = struct.unpack_from("<I", data, 10)
    width, height, _, bits = struct.unpack_from("<iiHH", data, 18)
    assert bits == 24, "a 24-bit bitmap is expected"
    stride = (width * 3 + 3) // 4 * 4
    rows = []
    for y in range(abs(height)):
        row_at = offset + (abs(height) - 1 - y if height > 0 else y) * stride
        rows.append([tuple(data[row_at + x * 3 + 2 - c] for c in range(3)) for x in range(width)])
    return rows


def square_rgba(rows):
    height, width = len(rows), len(rows[0])
    side = max(width, height)
    left, top = (side - width) // 2, (side - height) // 2
    pixels = [[(0, 0, 0, 0)] * side for _ in range(side)]
    for y, row in enumerate(rows):
        for x, colour in enumerate(row):
            pixels[top + y][left + x] = (0, 0, 0, 0) if colour == KEY else colour + (255,)
    return pixels


def scaled(pixels, size):
    side = len(pixels)
    return [[pixels[y * side // size][x * side // size] for x in range(size)] for y in range(size)]


def png(pixels):
    size = len(pixels)
    raw = b"".join(b"\0" + bytes(v for p in row for v in p) for row in pixels)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    source, output = sys.argv[1:3]
    with open(output, "wb") as out:
        out.write(png(scaled(square_rgba(read_bmp(source)), SIZE)))
