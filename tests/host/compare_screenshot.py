#!/usr/bin/env python3
"""Compares the editor's area of a screenshot with a reference image of our own making.

usage: compare_screenshot.py SCREENSHOT.ppm X Y REFERENCE.png [--update]

The editor (392 x 600) is read at (X, Y) of the screenshot (a binary PPM, as xwdtopnm writes).
The take display, whose LED matrix, status line and notes move with time, is left out; every
other pixel must match the reference within a small per-channel tolerance. With --update the
reference is written from the screenshot instead. Needs netpbm (pngtopnm, pnmtopng).
"""
import subprocess
import sys

WIDTH, HEIGHT = 392, 600
# The take display (26, 66, 340, 176), widened for the tilted note that may reach past its edge.
MOVING = (20, 60, 352, 188)
TOLERANCE = 8  # of 255, per channel


def read_ppm(data):
    fields, pos = [], 0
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
    w, h, maxval = int(fields[1]), int(fields[2]), int(fields[3])
    if fields[0] != b"P6" or maxval not in (255, 65535):
        raise SystemExit("not a binary PPM of 8 or 16 bits")
    if maxval == 255:
        return w, h, data[pos + 1:pos + 1 + 3 * w * h]
    # 16-bit samples (xwd of a screen with windows of several depths): keep the high bytes.
    return w, h, data[pos + 1:pos + 1 + 6 * w * h:2]


def crop(image, x0, y0):
    w, h, pixels = image
    if x0 < 0 or y0 < 0 or x0 + WIDTH > w or y0 + HEIGHT > h:
        raise SystemExit(f"the editor ({WIDTH} x {HEIGHT} at {x0}, {y0}) does not fit the {w} x {h} screenshot")
    rows = [pixels[3 * ((y0 + y) * w + x0):3 * ((y0 + y) * w + x0 + WIDTH)] for y in range(HEIGHT)]
    return b"".join(rows)


def moving(x, y):
    mx, my, mw, mh = MOVING
    return mx <= x < mx + mw and my <= y < my + mh


def main():
    if len(sys.argv) not in (5, 6):
        raise SystemExit(__doc__)
    shot_path, x0, y0, reference_path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    with open(shot_path, "rb") as f:
        editor = crop(read_ppm(f.read()), x0, y0)

    if len(sys.argv) == 6 and sys.argv[5] == "--update":
        ppm = b"P6\n%d %d\n255\n" % (WIDTH, HEIGHT) + editor
        png = subprocess.run(["pnmtopng"], input=ppm, capture_output=True, check=True).stdout
        with open(reference_path, "wb") as f:
            f.write(png)
        print(f"wrote {reference_path}")
        return

    ppm = subprocess.run(["pngtopnm", reference_path], capture_output=True, check=True).stdout
    rw, rh, reference = read_ppm(ppm)
    if (rw, rh) != (WIDTH, HEIGHT):
        raise SystemExit(f"the reference is {rw} x {rh}, not {WIDTH} x {HEIGHT}")

    worst, where = 0, None
    for y in range(HEIGHT):
        for x in range(WIDTH):
            if moving(x, y):
                continue
            i = 3 * (y * WIDTH + x)
            d = max(abs(editor[i + c] - reference[i + c]) for c in range(3))
            if d > worst:
                worst, where = d, (x, y)
    if worst > TOLERANCE:
        raise SystemExit(f"the editor differs from {reference_path} by {worst} at {where}")
    print(f"the editor matches its reference (largest difference {worst})")


if __name__ == "__main__":
    main()
