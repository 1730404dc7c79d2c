#!/usr/bin/env python3
"""Draws the four page backgrounds of the trip computer as 320 x 240, 4-bit BMP files.

    python3 assets/generate_backgrounds.py [OUTPUT_DIR]     (default: assets/)

Every page shares one layout: at the top the page's picture on a light tile
on the left and its title (the firmware's own font, enlarged) on the right, a white band across the middle where the firmware draws its figures
in opaque white cells, and a row of five dots at the bottom that marks which
page is shown. The band is kept white wherever a field is drawn; the script
checks that before it writes anything.

Grey levels here are the panel's: 0 white .. 15 black. The files store index
15 - grey with a palette from black (index 0) to white (index 15), bottom row
first, so the firmware's copy shows them as drawn. The output depends only on
this script and the font drawing: the same bytes on every run.
"""

import math
import os
import re
import struct
import sys

WIDTH, HEIGHT = 320, 240
HERE = os.path.dirname(os.path.abspath(__file__))
FONT_SOURCE = os.path.join(HERE, "..", "firmware", "BSP", "src", "font8x16.cpp")

WHITE, LIGHT, MID, DARK, BLACK = 0, 2, 6, 10, 15
SUPERSAMPLE = 4  # sub-samples per pixel and axis for smooth edges


# ---------------------------------------------------------------- the font


def load_font(path=FONT_SOURCE):
    """The glyph drawing of the firmware's font: {code: 16 rows of 8 booleans}."""
    text = open(path, encoding="utf-8").read()
    glyphs = {}
    for match in re.finditer(r"\{0x([0-9a-fA-F]+),((?:\s*\"[.# ]+\",?){16})\}", text):
        first = int(match.group(1), 16)
        rows = re.findall(r"\"([.# ]+)\"", match.group(2))
        count = (len(rows[0]) + 1) // 9
        for g in range(count):
            glyphs[first + g] = [[row[g * 9 + c] == "#" for c in range(8)] for row in rows]
    if ord("A") not in glyphs:
        sys.exit("generate_backgrounds: no glyph drawing found in " + path)
    return glyphs


# ------------------------------------------------------------ the canvas


class Canvas:
    def __init__(self):
        self.grey = [[0.0] * WIDTH for _ in range(HEIGHT)]

    def blend(self, x, y, grey, coverage):
        if 0 <= x < WIDTH and 0 <= y < HEIGHT and coverage > 0:
            old = self.grey[y][x]
            self.grey[y][x] = old + (grey - old) * coverage

    def fill(self, inside, box, grey):
        """Paints grey where inside(x, y) holds, antialiased, within box (x0, y0, x1, y1)."""
        x0, y0, x1, y1 = (int(math.floor(box[0])), int(math.floor(box[1])),
                          int(math.ceil(box[2])), int(math.ceil(box[3])))
        n = SUPERSAMPLE
        offsets = [(i + 0.5) / n for i in range(n)]
        for y in range(max(y0, 0), min(y1 + 1, HEIGHT)):
            for x in range(max(x0, 0), min(x1 + 1, WIDTH)):
                hits = sum(1 for oy in offsets for ox in offsets if inside(x + ox, y + oy))
                self.blend(x, y, grey, hits / (n * n))

    def rect(self, x0, y0, x1, y1, grey):
        """Pixels x0..x1, y0..y1 inclusive, solid."""
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                self.blend(x, y, grey, 1.0)

    # Shapes in continuous coordinates (pixel (x, y) covers x..x+1, y..y+1).

    def disc(self, cx, cy, r, grey):
        self.fill(lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r,
                  (cx - r, cy - r, cx + r, cy + r), grey)

    def ring(self, cx, cy, r_out, r_in, grey):
        def inside(x, y):
            d = (x - cx) ** 2 + (y - cy) ** 2
            return r_in * r_in <= d <= r_out * r_out
        self.fill(inside, (cx - r_out, cy - r_out, cx + r_out, cy + r_out), grey)

    def line(self, x0, y0, x1, y1, width, grey):
        """A stroke with round ends."""
        h = width / 2
        dx, dy = x1 - x0, y1 - y0
        length2 = dx * dx + dy * dy or 1e-9

        def inside(x, y):
            t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / length2))
            return (x - x0 - t * dx) ** 2 + (y - y0 - t * dy) ** 2 <= h * h
        self.fill(inside, (min(x0, x1) - h, min(y0, y1) - h, max(x0, x1) + h, max(y0, y1) + h),
                  grey)

    def polygon(self, points, grey):
        def inside(x, y):
            result = False
            for (ax, ay), (bx, by) in zip(points, points[1:] + points[:1]):
                if (ay > y) != (by > y) and x < ax + (y - ay) * (bx - ax) / (by - ay):
                    result = not result
            return result
        xs, ys = [p[0] for p in points], [p[1] for p in points]
        self.fill(inside, (min(xs), min(ys), max(xs), max(ys)), grey)

    def rounded_rect(self, x0, y0, x1, y1, r, grey):
        def inside(x, y):
            cx = min(max(x, x0 + r), x1 - r)
            cy = min(max(y, y0 + r), y1 - r)
            return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
        self.fill(inside, (x0, y0, x1, y1), grey)

    def text(self, font, x, y, s, scale, grey):
        """The firmware's glyphs, each dot a scale x scale square; (x, y) the cell's corner."""
        for i, ch in enumerate(s):
            glyph = font.get(ord(ch))
            if glyph is None:
                continue
            for r, row in enumerate(glyph):
                for c, ink in enumerate(row):
                    if ink:
                        gx, gy = x + (i * 8 + c) * scale, y + r * scale
                        self.rect(gx, gy, gx + scale - 1, gy + scale - 1, grey)

    def levels(self):
        return [[max(0, min(15, int(round(v)))) for v in row] for row in self.grey]


def teardrop(cx, cy, r, tip_height, lean=0.0):
    """Inside test of a drop shape: a disc of radius r at (cx, cy) under a point
    tip_height above its centre (moved sideways by lean), joined by tangents."""
    tx, ty = cx + lean, cy - tip_height

    def inside(x, y):
        if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
            return True
        # Above the centre: within the tangent cone from the tip.
        if y < ty:
            return False
        d = math.hypot(cx - tx, cy - ty)
        half = math.asin(min(1.0, r / d))
        axis = math.atan2(cy - ty, cx - tx)
        angle = math.atan2(y - ty, x - tx)
        off = abs((angle - axis + math.pi) % (2 * math.pi) - math.pi)
        # Within the triangle from the tip to the two tangent points.
        return off <= half and math.hypot(x - tx, y - ty) * math.cos(off) <= (d * d - r * r) / d
    return inside, (cx - r, ty, cx + r, cy + r)


# ------------------------------------------------------------ the layout

TILE = (4, 4, 110, 98)         # light tile behind the picture
TITLE_X = 118
RULE_Y = 218                    # thin line above the page dots
PAGE_DOTS_Y = 229


def draw_frame(canvas, font, page, title, subtitle):
    x0, y0, x1, y1 = TILE
    canvas.rounded_rect(x0, y0, x1 + 1, y1 + 1, 10, LIGHT)
    canvas.text(font, TITLE_X, 6, title, 3, BLACK)
    canvas.text(font, TITLE_X + 2, 44, subtitle, 1, DARK)
    canvas.rect(TITLE_X + 2, 60, TITLE_X + 2 + 8 * len(subtitle) - 1, 60, MID)
    canvas.rect(16, RULE_Y, WIDTH - 17, RULE_Y, MID)
    for i in range(5):
        cx = WIDTH / 2 + (i - 2) * 16
        if i == page:
            canvas.disc(cx, PAGE_DOTS_Y + 0.5, 4, BLACK)
        else:
            canvas.ring(cx, PAGE_DOTS_Y + 0.5, 4, 2.6, MID)


def draw_clock(canvas):
    cx, cy, r = 58, 51, 40
    canvas.disc(cx + 2, cy + 3, r, MID)            # shadow
    canvas.disc(cx, cy, r, WHITE)
    canvas.ring(cx, cy, r, r - 5, 13)
    for i in range(60):
        a = i * math.pi / 30
        big = i % 5 == 0
        r0 = r - (14 if i % 15 == 0 else 11 if big else 8)
        canvas.line(cx + r0 * math.sin(a), cy - r0 * math.cos(a),
                    cx + (r - 8) * math.sin(a), cy - (r - 8) * math.cos(a),
                    2.6 if big else 1.0, BLACK if big else MID)
    # Ten past ten.
    hour = (10 + 10 / 60) * math.pi / 6
    minute = 10 * math.pi / 30
    canvas.line(cx, cy, cx + 17 * math.sin(hour), cy - 17 * math.cos(hour), 4.5, BLACK)
    canvas.line(cx, cy, cx + 26 * math.sin(minute), cy - 26 * math.cos(minute), 3.2, BLACK)
    second = 38 * math.pi / 30
    canvas.line(cx - 8 * math.sin(second), cy + 8 * math.cos(second),
                cx + 28 * math.sin(second), cy - 28 * math.cos(second), 1.2, DARK)
    canvas.disc(cx, cy, 3.5, BLACK)


def draw_bicycle(canvas):
    rear, front = (34, 66), (90, 66)
    bracket, seat, head, head_low = (59, 66), (53, 41), (82, 41), (85, 49)
    for x, y in (rear, front):
        canvas.ring(x, y, 19, 15.5, BLACK)
        for i in range(8):
            a = i * math.pi / 8
            canvas.line(x - 15 * math.cos(a), y - 15 * math.sin(a),
                        x + 15 * math.cos(a), y + 15 * math.sin(a), 0.8, MID)
        canvas.disc(x, y, 2.5, BLACK)
    frame = DARK + 2
    for (ax, ay), (bx, by) in ((rear, bracket), (rear, seat), (seat, bracket), (seat, head),
                               (bracket, head_low), (head, head_low), (head_low, front)):
        canvas.line(ax, ay, bx, by, 3.2, frame)
    canvas.line(seat[0], seat[1], seat[0] - 1.5, seat[1] - 7, 2.5, BLACK)        # seat post
    canvas.rounded_rect(seat[0] - 8, seat[1] - 10, seat[0] + 5, seat[1] - 6, 2, BLACK)
    canvas.line(head[0], head[1], head[0] - 2, head[1] - 8, 2.5, BLACK)           # stem
    canvas.line(head[0] - 2, head[1] - 8, head[0] + 7, head[1] - 10, 2.5, BLACK)  # bar
    canvas.ring(bracket[0], bracket[1], 5, 2.5, BLACK)                            # chainring
    canvas.line(bracket[0], bracket[1], bracket[0] + 4, bracket[1] + 6, 2.2, BLACK)


def draw_stopwatch(canvas):
    cx, cy, r = 58, 56, 36
    canvas.rounded_rect(cx - 5, 8, cx + 5, 14, 2, BLACK)            # crown
    canvas.rect(cx - 2, 14, cx + 2, 20, BLACK)
    a = math.radians(45)
    canvas.line(cx + (r + 1) * math.sin(a), cy - (r + 1) * math.cos(a),
                cx + (r + 6) * math.sin(a), cy - (r + 6) * math.cos(a), 5, BLACK)
    canvas.disc(cx + 2, cy + 3, r, MID)                             # shadow
    canvas.disc(cx, cy, r, WHITE)
    canvas.ring(cx, cy, r, r - 5, 13)
    for i in range(60):
        ang = i * math.pi / 30
        big = i % 5 == 0
        r0 = r - (13 if big else 9)
        canvas.line(cx + r0 * math.sin(ang), cy - r0 * math.cos(ang),
                    cx + (r - 7) * math.sin(ang), cy - (r - 7) * math.cos(ang),
                    2.2 if big else 0.9, BLACK if big else MID)
    # The elapsed part of the turn, lightly shaded, and the hand at 20 s.
    hand = 20 * math.pi / 30

    def sector(x, y):
        d2 = (x - cx) ** 2 + (y - cy) ** 2
        if d2 > (r - 15) ** 2:
            return False
        ang = math.atan2(x - cx, -(y - cy)) % (2 * math.pi)
        return ang <= hand
    canvas.fill(sector, (cx - r, cy - r, cx + r, cy + r), 3)
    canvas.line(cx - 7 * math.sin(hand), cy + 7 * math.cos(hand),
                cx + (r - 9) * math.sin(hand), cy - (r - 9) * math.cos(hand), 2.4, BLACK)
    canvas.disc(cx, cy, 3.5, BLACK)


def draw_flame_and_drop(canvas):
    # Flame: a main tongue leaning right and two small side tongues, dark;
    # a lighter inner flame and a white core.
    for cx, cy, r, tip, lean in ((36, 70, 18, 56, 5), (24, 72, 9, 30, -8), (49, 71, 9, 34, 9)):
        inside, box = teardrop(cx, cy, r, tip, lean)
        canvas.fill(inside, box, 13)
    inside, box = teardrop(37, 76, 11, 34, -3)
    canvas.fill(inside, box, 5)
    inside, box = teardrop(37, 80, 5, 16, 1)
    canvas.fill(inside, box, WHITE)
    # Fuel drop: a dark outline, mid grey inside, a white highlight.
    inside, box = teardrop(86, 70, 19, 54)
    canvas.fill(inside, box, BLACK)
    inside, box = teardrop(86, 70, 16.5, 49)
    canvas.fill(inside, box, 8)

    def highlight(x, y):  # a short arc along the lower left of the drop
        d = math.hypot(x - 86, y - 70)
        a = math.degrees(math.atan2(y - 70, x - 86)) % 360
        return 9.5 <= d <= 12.5 and 115 <= a <= 185
    canvas.fill(highlight, (72, 56, 86, 84), WHITE)


# The page backgrounds: file, page number (for the dots), picture, title.
PAGES = [
    ("pantalla0.bmp", 0, draw_clock, "RELOJ", "hora y fecha"),
    ("pantalla2.bmp", 1, draw_bicycle, "EN RUTA", "velocidad y distancia"),
    ("pantalla1.bmp", 2, draw_stopwatch, "TIEMPO", "cronometro de ruta"),
    ("pantalla4.bmp", 4, draw_flame_and_drop, "ENERGIA", "calorias y combustible"),
]

# Where each page's fields are drawn (x0, y0, x1, y1 inclusive, with the
# widest values they take): all must stay white.
BAND = (0, 106, WIDTH - 1, 213)
KEEP_WHITE = {
    "pantalla0.bmp": [BAND],
    "pantalla2.bmp": [BAND],
    "pantalla1.bmp": [BAND, (256, 62, 263, 77)],
    "pantalla4.bmp": [BAND],
}


def check_fields_white(name, levels):
    for x0, y0, x1, y1 in KEEP_WHITE[name]:
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                if levels[y][x] != WHITE:
                    sys.exit("generate_backgrounds: %s: pixel (%d, %d) of a field is not white"
                             % (name, x, y))


# ------------------------------------------------------------ the file


def bmp_bytes(levels):
    """4-bit BMP, black-to-white palette, index = 15 - grey, bottom row first."""
    row_bytes = WIDTH // 2
    pixels = bytearray()
    for y in range(HEIGHT - 1, -1, -1):
        row = levels[y]
        for x in range(0, WIDTH, 2):
            pixels.append(((15 - row[x]) << 4) | (15 - row[x + 1]))
    palette = b"".join(struct.pack("<BBBB", 17 * i, 17 * i, 17 * i, 0) for i in range(16))
    offset = 14 + 40 + len(palette)
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 4, 0, row_bytes * HEIGHT,
                       2835, 2835, 16, 16)
    header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    return header + info + palette + bytes(pixels)


def main(argv):
    out_dir = argv[1] if len(argv) > 1 else HERE
    font = load_font()
    for name, page, picture, title, subtitle in PAGES:
        canvas = Canvas()
        draw_frame(canvas, font, page, title, subtitle)
        picture(canvas)
        levels = canvas.levels()
        check_fields_white(name, levels)
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(bmp_bytes(levels))


if __name__ == "__main__":
    main(sys.argv)
