#!/usr/bin/env python3
"""Draws the small images of the user portal's lists into builtin/img/: the
delete, play and new-message marks of the mailbox, the edit mark of the
address book, and the private-message mark. Drawn with the writers of
make-web-images.py, in its ink:

    python3 tools/make-portal-images.py
"""

import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("web_images", os.path.join(HERE, "make-web-images.py"))
web_images = importlib.util.module_from_spec(spec)
spec.loader.exec_module(web_images)

GLYPHS = {
    # A cross in a ring.
    "pac_del_adr": [
        "................",
        ".....######.....",
        "...##......##...",
        "..#..........#..",
        ".#..##....##..#.",
        ".#...##..##...#.",
        "#.....####.....#",
        "#......##......#",
        "#.....####.....#",
        "#....##..##....#",
        ".#..##....##..#.",
        ".#............#.",
        "..#..........#..",
        "...##......##...",
        ".....######.....",
        "................",
    ],
    # A loudspeaker with two waves.
    "pac_speaker": [
        "................",
        "......#.........",
        ".....##.....#...",
        "....###...#..#..",
        "...####....#..#.",
        "######.#...#..#.",
        "######.#....#.#.",
        "######.#....#.#.",
        "######.#....#.#.",
        "######.#...#..#.",
        "...####....#..#.",
        "....###...#..#..",
        ".....##.....#...",
        "......#.........",
        "................",
        "................",
    ],
    # A closed envelope with a star.
    "pac_new_vm": [
        "..........#.....",
        "........#.#.#...",
        ".........###....",
        "........#.#.#...",
        "##############..",
        "##..........##..",
        "#.#........#.#..",
        "#..#......#..#..",
        "#...#....#...#..",
        "#....#..#....#..",
        "#.....##.....#..",
        "#............#..",
        "#............#..",
        "##############..",
        "................",
        "................",
    ],
    # A pencil.
    "pac_edit_adr": [
        "................",
        "...........##...",
        "..........#..#..",
        ".........#..##..",
        "........#..#.#..",
        ".......#..#..#..",
        "......#..#..#...",
        ".....#..#..#....",
        "....#..#..#.....",
        "...#..#..#......",
        "..####..#.......",
        "..#..#.#........",
        "..#...#.........",
        "..####..........",
        "................",
        "................",
    ],
    # A padlock.
    "private": [
        "................",
        ".....######.....",
        "....#......#....",
        "...#........#...",
        "...#........#...",
        "...#........#...",
        "..############..",
        "..############..",
        "..#####..#####..",
        "..####....####..",
        "..#####..#####..",
        "..######.#####..",
        "..############..",
        "..############..",
        "................",
        "................",
    ],
}

PNG = {"pac_del_adr", "pac_edit_adr", "pac_speaker", "pac_new_vm"}


def png(glyph):
    ink = web_images.INK
    rows = [[v for c in row for v in ((ink[0], ink[1], ink[2], 255) if c == "#" else (0, 0, 0, 0))] for row in glyph]
    return web_images.png(16, 16, rows)


def main():
    for name, glyph in GLYPHS.items():
        assert len(glyph) == 16 and all(len(r) == 16 for r in glyph), name
        if name in PNG:
            web_images.write("img/%s.png" % name, png(glyph))
        else:
            web_images.write("img/%s.gif" % name, web_images.gif(16, 16, glyph, web_images.INK))
    return 0


if __name__ == "__main__":
    sys.exit(main())
