#!/usr/bin/env python3
"""Draws Image1's picture: a 60 x 66 pixel, 24-bit bitmap of a 5.5G iPod seen
from the front (white case, colour screen with a menu, click wheel).

The window draws the picture transparent: every pixel of the bottom-left
pixel's colour (magenta here) lets the window's background through. Edges are
smoothed by blending toward a light grey, never toward magenta, so no pink
fringe shows once the magenta is keyed out.

Usage: draw_ipod.py OUTPUT.bmp   (standard library only)
"""
import struct
import sys

WIDTH, HEIGHT = 60, 66
KEY = (255, 0, 255)        # the transparent colour, at the bottom-left pixel
EDGE_BLEND = (236, 236, 236)
SAMPLES = 4                # supersampling per axis for smooth edges


def rounded_rect(x, y, left, top, right, bottom, radius):
    """True when (x, y) lies inside the rectangle with rounded corners."""
    if not (left <= x <= right and top <= y <= bottom):
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def circle(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def mix(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


# The case: 38 x 64, proportioned like the real player (61.8 x 103.5 mm).
CASE = (11.0, 1.0, 49.0, 65.0, 5.0)
SCREEN_FRAME = (14.5, 5.0, 45.5, 29.5, 1.5)
SCREEN = (16.0, 6.5, 44.0, 28.0, 0.5)
WHEEL = (30.0, 46.0, 12.5)
BUTTON = (30.0, 46.0, 4.8)


def colour_at(x, y):
    """The picture's colour at a sample point, or None outside the case."""
    if not rounded_rect(x, y, *CASE):
        return None
    if not rounded_rect(x, y, CASE[0] + 1.0, CASE[1] + 1.0, CASE[2] - 1.0, CASE[3] - 1.0, CASE[4] - 1.0):
        return (110, 110, 114)                      # outline of the case
    if rounded_rect(x, y, *SCREEN):
        return screen_colour(x, y)
    if rounded_rect(x, y, *SCREEN_FRAME):
        return (30, 30, 34)                         # black glass around the screen
    wx, wy, wr = WHEEL
    if circle(x, y, *BUTTON):
        return (250, 250, 250) if not circle(x, y, wx, wy, BUTTON[2] - 0.9) else (255, 255, 255)
    if circle(x, y, wx, wy, BUTTON[2] + 0.9):
        return (170, 170, 176)                      # ring around the centre button
    if circle(x, y, wx, wy, wr):
        if not circle(x, y, wx, wy, wr - 0.9):
            return (160, 160, 166)                  # rim of the wheel
        if wheel_mark(x, y):
            return (150, 150, 156)
        return mix((232, 232, 236), (214, 214, 220), (y - (wy - wr)) / (2 * wr))
    # the white face, lit from above
    return mix((255, 255, 255), (226, 226, 230), (y - CASE[1]) / (CASE[3] - CASE[1]))


def wheel_mark(x, y):
    """Small marks where the wheel's four labels sit."""
    wx, wy, _ = WHEEL
    marks = [(wx - 2.5, wy - 10.0, wx + 2.5, wy - 8.8),   # MENU
             (wx - 10.0, wy - 0.6, wx - 8.0, wy + 0.6),   # back
             (wx + 8.0, wy - 0.6, wx + 10.0, wy + 0.6),   # forward
             (wx - 1.5, wy + 8.6, wx + 1.5, wy + 9.8)]    # play
    return any(l <= x <= r and t <= y <= b for l, t, r, b in marks)


def screen_colour(x, y):
    left, top, right, bottom, _ = SCREEN
    # title bar, then a menu whose second row is selected
    if y < top + 3.5:
        return mix((236, 240, 246), (196, 204, 216), (y - top) / 3.5)
    row_height = 3.5
    row = int((y - top - 3.5) // row_height)
    in_row = (y - top - 3.5) - row * row_height
    if row == 1:
        base = mix((96, 160, 236), (40, 100, 200), in_row / row_height)
        text = (255, 255, 255)
    else:
        base = (255, 255, 255)
        text = (60, 60, 70)
    text_width = [14, 17, 12, 15, 10][row % 5]
    if 1.0 <= in_row <= 2.4 and left + 2.0 <= x <= left + 2.0 + text_width:
        return text
    if row == 1 and 1.0 <= in_row <= 2.4 and right - 3.0 <= x <= right - 1.8:
        return text                                  # the selection arrow
    return base


def pixel(px, py):
    total = [0, 0, 0]
    inside = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            c = colour_at(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
            if c is None:
                continue
            inside += 1
            for i in range(3):
                total[i] += c[i]
    if inside == 0:
        return KEY
    average = tuple(t / inside for t in total)
    return mix(EDGE_BLEND, average, inside / (SAMPLES * SAMPLES))


def bmp_bytes(rows):
    row_bytes = WIDTH * 3  # 180, already a multiple of four
    image_size = row_bytes * HEIGHT
    header = struct.pack('<2sIHHI', b'BM', 54 + image_size, 0, 0, 54)
    info = struct.pack('<IiiHHIIiiII', 40, WIDTH, HEIGHT, 1, 24, 0, image_size, 2835, 2835, 0, 0)
    body = bytearray()
    for row in reversed(rows):          # bottom-up, blue-green-red
        for r, g, b in row:
            body += bytes((b, g, r))
    return header + info + bytes(body)


def main():
    rows = [[pixel(x, y) for x in range(WIDTH)] for y in range(HEIGHT)]
    assert rows[HEIGHT - 1][0] == KEY, 'the bottom-left pixel must be the transparent colour'
    with open(sys.argv[1], 'wb') as out:
        out.write(bmp_bytes(rows))


if __name__ == '__main__':
    main()
