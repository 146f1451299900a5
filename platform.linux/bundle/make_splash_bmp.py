#!/usr/bin/env python3
"""Writes the default splash background: a 24-bit BMP with a dark gradient."""
import struct
import sys

def main():
    out, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    row = (width * 3 + 3) & ~3
    pixels = bytearray()
    for y in range(height):          # BMP rows run bottom-up
        line = bytearray()
        for x in range(width):
            r = 20 + 40 * x // width
            g = 30 + 60 * y // height
            b = 70 + 120 * (x + y) // (width + height)
            line += bytes((b, g, r))
        line += b"\0" * (row - width * 3)
        pixels += line
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    with open(out, "wb") as f:
        f.write(header + info + pixels)

if __name__ == "__main__":
    main()
