#!/usr/bin/env python3
"""Writes wood.tga and metal.tga beside this script: 2 x 2 uncompressed 24-bit
true-colour TGA files (image type 2, bottom-left origin)."""
import os
import struct

TEXTURES = {
    # name: texels row by row, (red, green, blue)
    "wood.tga": [(0x8B, 0x5A, 0x2B), (0xA0, 0x6E, 0x3C), (0x70, 0x48, 0x22), (0x8B, 0x5A, 0x2B)],
    "metal.tga": [(0x60, 0x64, 0x6A), (0x90, 0x94, 0x9A), (0x90, 0x94, 0x9A), (0x60, 0x64, 0x6A)],
}


def tga(width, height, texels):
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, width, height, 24, 0)
    return header + b"".join(bytes((b, g, r)) for r, g, b in texels)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, texels in TEXTURES.items():
        with open(os.path.join(here, name), "wb") as f:
            f.write(tga(2, 2, texels))


if __name__ == "__main__":
    main()
