#!/usr/bin/env python3
"""Pictures for the GUI tests of the host shell.

  host_screen.py bmp OUT WIDTH HEIGHT
      writes a 24-bit BMP whose pixel (x, y) has red = x * 255 // (WIDTH - 1),
      green = y * 255 // (HEIGHT - 1), blue = 96: every spot of the picture
      tells where in the image it is.
  host_screen.py window SHOT.ppm X Y WIDTH HEIGHT
      looks at the window at (X, Y) of a screenshot that should show that
      picture (a binary PPM of the root window) and prints, one per line:
        background MATCHED TOTAL   samples away from the controls that show
                                   the picture's pixel at the same spot
        close X0 Y0 X1 Y1          box (window coordinates, X1/Y1 exclusive)
                                   of what covers the picture near the top-right
                                   corner, or "close none"
        bar X0 Y0 X1 Y1            the same near the bottom edge, or "bar none"
"""
import struct
import sys

BLUE = 96
TOLERANCE = 24


def expected(x, y, width, height):
    return (x * 255 // (width - 1), y * 255 // (height - 1), BLUE)


def write_bmp(out, width, height):
    row = (width * 3 + 3) & ~3
    pixels = bytearray()
    for y in range(height - 1, -1, -1):  # BMP rows run bottom-up
        line = bytearray()
        for x in range(width):
            r, g, b = expected(x, y, width, height)
            line += bytes((b, g, r))
        line += b"\0" * (row - width * 3)
        pixels += line
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    with open(out, "wb") as f:
        f.write(header + info + pixels)


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise ValueError("not an 8-bit binary PPM")
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[pos + 1:]


def differs(pixel, want):
    return any(abs(a - b) > TOLERANCE for a, b in zip(pixel, want))


def look_at_window(shot, wx, wy, width, height):
    sw, sh, pixels = read_ppm(shot)

    def pixel(x, y):
        at = ((wy + y) * sw + wx + x) * 3
        return tuple(pixels[at:at + 3])

    def covered_box(x0, y0, x1, y1):
        box = None
        for y in range(max(0, y0), min(height, y1)):
            for x in range(max(0, x0), min(width, x1)):
                if differs(pixel(x, y), expected(x, y, width, height)):
                    if box is None:
                        box = [x, y, x + 1, y + 1]
                    else:
                        box = [min(box[0], x), min(box[1], y), max(box[2], x + 1), max(box[3], y + 1)]
        return box

    if wx < 0 or wy < 0 or wx + width > sw or wy + height > sh:
        raise ValueError("the window is not inside the screenshot")
    matched = total = 0
    for y in range(60, height - 60, 7):
        for x in range(0, width, 7):
            total += 1
            if not differs(pixel(x, y), expected(x, y, width, height)):
                matched += 1
    print("background %d %d" % (matched, total))
    close = covered_box(width - 80, 0, width, 80)
    print("close " + (" ".join(map(str, close)) if close else "none"))
    bar = covered_box(0, height - 40, width, height)
    print("bar " + (" ".join(map(str, bar)) if bar else "none"))


def main(argv):
    if len(argv) == 4 and argv[0] == "bmp":
        write_bmp(argv[1], int(argv[2]), int(argv[3]))
    elif len(argv) == 6 and argv[0] == "window":
        look_at_window(argv[1], *map(int, argv[2:]))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
