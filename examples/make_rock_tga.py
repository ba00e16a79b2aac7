#!/usr/bin/env python3
"""Writes examples/textures/rock.tga: a 4 x 4 uncompressed 24-bit true-colour TGA.

The texels form a checker of two stone colours with one moss-green corner, so
that baked vertex colours differ from corner to corner of a face.
"""
import os
import struct

WIDTH, HEIGHT = 4, 4
STONE_DARK = (0x60, 0x58, 0x50)   # red, green, blue
STONE_LIGHT = (0xA0, 0x98, 0x90)
MOSS = (0x30, 0x80, 0x20)


def texel(x, y):
    if x == WIDTH - 1 and y == HEIGHT - 1:
        return MOSS
    return STONE_DARK if (x + y) % 2 == 0 else STONE_LIGHT


def main():
    header = struct.pack(
        "<BBBHHBHHHHBB",
        0,       # image ID length
        0,       # no colour map
        2,       # uncompressed true-colour
        0, 0, 0, # colour-map first entry, length, entry size
        0, 0,    # x and y origin
        WIDTH, HEIGHT,
        24,      # bits per pixel
        0,       # descriptor: bottom-left origin, no alpha
    )
    assert len(header) == 18
    pixels = bytearray()
    for y in range(HEIGHT):
        for x in range(WIDTH):
            r, g, b = texel(x, y)
            pixels += bytes((b, g, r))  # stored blue, green, red
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "textures", "rock.tga")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "wb") as f:
        f.write(header + pixels)


if __name__ == "__main__":
    main()
