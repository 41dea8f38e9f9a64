#!/usr/bin/env python3
"""Draws the small images of the web pages into builtin/img/ and the
favicon into builtin/: menu icons (plain and selected), the tab ends, the
pieces of the menu tabs, the new-message mark, the sub-menu pointer. Run it again after changing a drawing here:

    python3 tools/make-web-images.py

Only the standard library: a GIF writer (LZW) and a PNG writer (zlib).
"""

import os
import struct
import sys
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "builtin")

# 16 x 16 drawings: "#" is ink, anything else is transparent.
GLYPHS = {
    "status": [
        "................",
        "..............#.",
        "..............#.",
        "..........#...#.",
        "..........#...#.",
        "..........#...#.",
        "......#...#...#.",
        "......#...#...#.",
        "......#...#...#.",
        "..#...#...#...#.",
        "..#...#...#...#.",
        "..#...#...#...#.",
        "..#...#...#...#.",
        "..#...#...#...#.",
        ".##############.",
        "................",
    ],
    "globe": [
        "................",
        ".....######.....",
        "...##..##..##...",
        "..#...#..#...#..",
        ".#...#....#...#.",
        ".#...#....#...#.",
        ".##############.",
        ".#...#....#...#.",
        ".#...#....#...#.",
        ".##############.",
        ".#...#....#...#.",
        ".#...#....#...#.",
        "..#...#..#...#..",
        "...##..##..##...",
        ".....######.....",
        "................",
    ],
    "gear": [
        "................",
        ".......##.......",
        "...#..####..#...",
        "..###########...",
        "...####..####...",
        "..###......###..",
        ".####......####.",
        "..###......###..",
        "..###......###..",
        ".####......####.",
        "..###......###..",
        "...####..####...",
        "..###########...",
        "...#..####..#...",
        ".......##.......",
        "................",
    ],
    "system": [
        "................",
        ".##############.",
        ".#............#.",
        ".#.##.........#.",
        ".#............#.",
        ".##############.",
        "................",
        ".##############.",
        ".#............#.",
        ".#.##.........#.",
        ".#............#.",
        ".##############.",
        "................",
        "......####......",
        "....########....",
        "................",
    ],
    "email": [
        "................",
        "................",
        "................",
        ".##############.",
        ".##..........##.",
        ".#.#........#.#.",
        ".#..#......#..#.",
        ".#...#....#...#.",
        ".#....#..#....#.",
        ".#.....##.....#.",
        ".#............#.",
        ".#............#.",
        ".##############.",
        "................",
        "................",
        "................",
    ],
    "plug": [
        "................",
        "....#....#......",
        "....#....#......",
        "....#....#......",
        "..##########....",
        "..#........#....",
        "..#........#....",
        "..#........#....",
        "...#......#.....",
        "....######......",
        ".......#........",
        ".......#........",
        ".......#....###.",
        "........#..#....",
        ".........##.....",
        "................",
    ],
    "texts": [
        "................",
        "..############..",
        "..#....##....#..",
        ".......##.......",
        ".......##.......",
        ".......##.......",
        ".......##.......",
        ".......##.......",
        ".......##.......",
        ".......##.......",
        ".......##.......",
        ".......##.......",
        ".......##.......",
        ".....######.....",
        "................",
        "................",
    ],
    "person": [
        "................",
        "......####......",
        ".....######.....",
        ".....######.....",
        ".....######.....",
        "......####......",
        ".......##.......",
        "....########....",
        "...##########...",
        "..############..",
        "..############..",
        "..############..",
        "..############..",
        "................",
        "................",
        "................",
    ],
    "trunks": [
        "................",
        "................",
        "..........#.....",
        "..........##....",
        ".#############..",
        "..........##....",
        "..........#.....",
        "................",
        "................",
        ".....#..........",
        "....##..........",
        "..#############.",
        "....##..........",
        ".....#..........",
        "................",
        "................",
    ],
    "keypad": [
        "................",
        ".###..###..###..",
        ".###..###..###..",
        ".###..###..###..",
        "................",
        ".###..###..###..",
        ".###..###..###..",
        ".###..###..###..",
        "................",
        ".###..###..###..",
        ".###..###..###..",
        ".###..###..###..",
        "................",
        "......###.......",
        "......###.......",
        "................",
    ],
    "list": [
        "................",
        "................",
        ".##..#########..",
        ".##..#########..",
        "................",
        "................",
        ".##..#########..",
        ".##..#########..",
        "................",
        "................",
        ".##..#########..",
        ".##..#########..",
        "................",
        "................",
        "................",
        "................",
    ],
}

# The page whose menu entry shows the drawing ("img/<page>.gif",
# "img/sel_<page>.gif").
MENU_ICONS = {
    "reg_status": "status",
    "reg_domains": "globe",
    "reg_settings": "gear",
    "reg_system": "system",
    "reg_email": "email",
    "reg_plug_ip": "plug",
    "reg_texts": "texts",
    "dom_status": "status",
    "dom_accounts": "person",
    "dom_trunks": "trunks",
    "dom_dialplans": "keypad",
    "dom_settings": "gear",
    "usr_status": "status",
    "usr_lists": "list",
    "usr_settings": "gear",
    "usr_buttons": "keypad",
    "dom_buttons": "keypad",
}

INK = (0x1F, 0x4E, 0x79)  # the accent blue of style.css
SELECTED_INK = (0xFF, 0xFF, 0xFF)  # on the selected tab's blue
TRANSPARENT = (0xFF, 0x00, 0xFF)


def lzw(indices, min_code_size):
    """The GIF variant of LZW: variable-width codes, LSB first."""
    clear = 1 << min_code_size
    end = clear + 1
    out = bytearray()
    bits = 0
    nbits = 0
    width = min_code_size + 1

    def emit(code):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += width
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8

    table = {}
    next_code = end + 1
    emit(clear)
    prefix = None
    for k in indices:
        if prefix is None:
            prefix = k
            continue
        key = (prefix, k)
        if key in table:
            prefix = table[key]
            continue
        emit(prefix)
        if next_code < 4096:
            table[key] = next_code
            next_code += 1
            if next_code > (1 << width) and width < 12:
                width += 1
        else:
            emit(clear)
            table = {}
            next_code = end + 1
            width = min_code_size + 1
        prefix = k
    if prefix is not None:
        emit(prefix)
    emit(end)
    if nbits:
        out.append(bits & 0xFF)
    return bytes(out)


def gif(width, height, rows, ink):
    """rows: strings of "#" (ink) and other characters (transparent)."""
    palette = [TRANSPARENT, ink, (0, 0, 0), (0, 0, 0)]
    pixels = [1 if c == "#" else 0 for row in rows for c in row]
    data = bytearray(b"GIF89a")
    data += struct.pack("<HHBBB", width, height, 0x81, 0, 0)  # global table of 4
    for r, g, b in palette:
        data += bytes((r, g, b))
    data += b"\x21\xF9\x04\x01\x00\x00\x00\x00"  # index 0 is transparent
    data += b"\x2C" + struct.pack("<HHHHB", 0, 0, width, height, 0)
    min_code_size = 2
    data.append(min_code_size)
    packed = lzw(pixels, min_code_size)
    for i in range(0, len(packed), 255):
        chunk = packed[i : i + 255]
        data.append(len(chunk))
        data += chunk
    data += b"\x00\x3B"
    return bytes(data)


def png(width, height, rgba_rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    raw = b"".join(b"\x00" + bytes(row) for row in rgba_rows)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def favicon():
    """32 x 32: a white handset on a blue rounded square, as PNG in ICO."""
    size = 32
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            # Rounded square.
            cx = min(x, size - 1 - x)
            cy = min(y, size - 1 - y)
            corner = cx < 5 and cy < 5 and (5 - cx) ** 2 + (5 - cy) ** 2 > 25
            if corner:
                row += [0, 0, 0, 0]
                continue
            # Handset: a thick arc from top left to bottom right.
            dx, dy = x - 25, y - 25
            d2 = dx * dx + dy * dy
            on_arc = 196 <= d2 <= 400 and x < 25 and y < 25
            ear = (6 <= x <= 12 and 4 <= y <= 10) or (4 <= x <= 10 and 6 <= y <= 12)
            mouth = (20 <= x <= 27 and 19 <= y <= 25) or (19 <= x <= 25 and 20 <= y <= 27)
            if on_arc or ear or mouth:
                row += [255, 255, 255, 255]
            else:
                row += [INK[0], INK[1], INK[2], 255]
        rows.append(row)
    image = png(size, size, rows)
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), 6 + 16)
    return header + entry + image


def pointer():
    """7 x 8: a small triangle pointing right."""
    rows = []
    for y in range(8):
        row = []
        for x in range(7):
            inside = x <= 5 and abs(y - 3.5) <= (6 - x) * 0.6
            row += [INK[0], INK[1], INK[2], 255] if inside else [0, 0, 0, 0]
        rows.append(row)
    return png(7, 8, rows)


# The list icon that stores a caller in the address book: a disk.
SAVE = [
    "................",
    ".############...",
    ".#..######..##..",
    ".#..######..#.#.",
    ".#..######..#..#",
    ".#..........#..#",
    ".#..........#..#",
    ".##############.",
    ".#............#.",
    ".#.##########.#.",
    ".#.#........#.#.",
    ".#.##########.#.",
    ".#.#........#.#.",
    ".#.##########.#.",
    ".##############.",
    "................",
]


# The "new message" mark of the mailbox list: a closed envelope.
NEW = [
    "................",
    "................",
    "................",
    "..############..",
    "..##........##..",
    "..#.#......#.#..",
    "..#..#....#..#..",
    "..#...#..#...#..",
    "..#....##....#..",
    "..#..........#..",
    "..#..........#..",
    "..############..",
    "................",
    "................",
    "................",
    "................",
]

TAB_HEIGHT = 20
TAB_FILL = (0xDD, 0xE6, 0xEF)  # an unselected tab, a pale shade of the ink


def tab_edge(kind):
    """6 x 20 pieces between tabs: "sel0" a thin divider between two plain
    tabs, "sel1" the slanted left edge of the selected tab, "sel2" its right
    edge."""
    rows = []
    for y in range(TAB_HEIGHT):
        if kind == "sel0":
            row = "..#..." if 3 <= y <= TAB_HEIGHT - 4 else "......"
        else:
            reach = (y * 6) // TAB_HEIGHT  # one pixel further every few rows
            if kind == "sel1":
                row = "." * (5 - reach) + "#" * (reach + 1)
            else:
                row = "#" * (6 - reach) + "." * reach
        rows.append(row)
    return rows


def tab_slice():
    """1 x 20: the body of a tab, repeated across it as its background."""
    return ["#"] * TAB_HEIGHT


def glyph_png(rows, ink):
    """A 16 x 16 drawing as PNG: ink where "#", transparent elsewhere."""
    rgba = [[v for c in row for v in ((ink[0], ink[1], ink[2], 255) if c == "#" else (0, 0, 0, 0))] for row in rows]
    return png(len(rows[0]), len(rows), rgba)


def write(name, data):
    path = os.path.join(ROOT, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    for glyph in GLYPHS.values():
        assert len(glyph) == 16 and all(len(r) == 16 for r in glyph)
    for page, glyph in MENU_ICONS.items():
        write("img/%s.gif" % page, gif(16, 16, GLYPHS[glyph], INK))
        write("img/sel_%s.gif" % page, gif(16, 16, GLYPHS[glyph], SELECTED_INK))
    # The tab ends are drawn by the style sheet; the pictures stay empty.
    write("img/tab_end.gif", gif(1, 1, ["."], INK))
    write("img/sel_tab_end.gif", gif(1, 1, ["."], INK))
    # The main and the sub-menu's tabs: edges and bodies, selected in the
    # ink, plain in its pale shade.
    for menu in ("main", "sub"):
        write("img/%s_sel0.gif" % menu, gif(6, TAB_HEIGHT, tab_edge("sel0"), INK))
        write("img/%s_sel1.gif" % menu, gif(6, TAB_HEIGHT, tab_edge("sel1"), INK))
        write("img/%s_sel2.gif" % menu, gif(6, TAB_HEIGHT, tab_edge("sel2"), INK))
        write("img/%s_slice1.gif" % menu, gif(1, TAB_HEIGHT, tab_slice(), TAB_FILL))
        write("img/%s_slice2.gif" % menu, gif(1, TAB_HEIGHT, tab_slice(), INK))
    write("img/new.gif", gif(16, 16, NEW, INK))
    write("img/pointer.png", pointer())
    write("img/save.png", glyph_png(SAVE, INK))
    write("favicon.ico", favicon())
    return 0


if __name__ == "__main__":
    sys.exit(main())
