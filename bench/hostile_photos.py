#!/usr/bin/env python3
"""Writes the worst photos for the tool's memory into FOLDER: damaged ones
that must be refused (data that inflates to 3 GiB behind a 16 x 16 header,
turned and upright; a 408-byte JPEG whose header claims 6000 x 4000) and
whole ones that are as large as a photo may be and must be decoded (24 MP,
16-bit RGBA PNG, progressive JPEGs of 4:4:4 and 4:2:0 and a sequential one
for comparison, all turned; and a 50 KB progressive JPEG of 6000 x 4000
whose 100 scans, as many as the tool takes, are each a few bytes that stand
for every block, turned: its time is the decoder's walk over every block
100 times). ImageMagick encodes the JPEGs; everything else
is written here. A PNG is decoded row by row into its 8-bit picture; stb
decodes a JPEG, and holds its planes beside the picture, and a progressive
JPEG's coefficients (two bytes each) too.

Usage: hostile_photos.py FOLDER
       hostile_photos.py --picture PHOTO  (the MiB of the 8-bit picture its header gives)
"""
import os
import struct
import subprocess
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"
# A little-endian TIFF block whose one entry is the orientation 6.
TURNED = b"II*\x00\x08\x00\x00\x00\x01\x00\x12\x01\x03\x00\x01\x00\x00\x00\x06\x00\x00\x00\x00\x00\x00\x00"


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, depth, colour, data, turned):
    head = chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0))
    exif = chunk(b"eXIf", TURNED) if turned else b""
    return SIGNATURE + head + exif + chunk(b"IDAT", data) + chunk(b"IEND", b"")


def zeros_deflated(count):
    packer = zlib.compressobj(9)
    piece = bytes(1 << 24)
    out = []
    for _ in range(count // len(piece)):
        out.append(packer.compress(piece))
    out.append(packer.flush())
    return b"".join(out)


def with_exif(jpeg):
    app1 = b"Exif\x00\x00" + TURNED
    return jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(app1) + 2) + app1 + jpeg[2:]


def segment(code, data):
    return b"\xff" + bytes([code]) + struct.pack(">H", len(data) + 2) + data


def entropy_coded(bits):
    bits += "1" * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8)).replace(b"\xff", b"\xff\x00")


def progressive_of_runs(width, height, scans):
    """A grey progressive JPEG: its DC scan one bit a block, then scans of the
    AC band that are all end-of-band runs (32,767 blocks in 15 bits), the
    first coding the band and the others refining it."""
    blocks = ((width + 7) // 8) * ((height + 7) // 8)
    runs = entropy_coded(("0" + "1" * 14) * ((blocks + 32766) // 32767))
    jpeg = b"\xff\xd8" + segment(0xDB, b"\x00" + bytes([1] * 64))
    jpeg += segment(0xC2, struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00")
    jpeg += segment(0xC4, b"\x00\x01" + bytes(15) + b"\x00")
    jpeg += segment(0xC4, b"\x10\x01" + bytes(15) + b"\xe0")
    jpeg += segment(0xDA, b"\x01\x01\x00\x00\x00\x00") + entropy_coded("0" * blocks)
    for scan in range(scans - 1):
        jpeg += segment(0xDA, b"\x01\x01\x00\x01\x3f" + (b"\x10" if scan else b"\x00")) + runs
    return jpeg + b"\xff\xd9"


def picture_mib(path):
    with open(path, "rb") as photo:
        data = photo.read(1 << 16)
    if data.startswith(SIGNATURE):
        width, height, _, colour = struct.unpack(">IIBB", data[16:26])
        channels = {0: 1, 2: 3, 3: 3, 4: 2, 6: 4}.get(colour, 4)
    else:
        at = 2
        while data[at + 1] not in (0xC0, 0xC1, 0xC2):
            at += 2 + struct.unpack(">H", data[at + 2:at + 4])[0]
        height, width, channels = struct.unpack(">HHB", data[at + 5:at + 10])
    return width * height * channels / (1 << 20)


def main():
    if sys.argv[1] == "--picture":
        print("%.1f" % picture_mib(sys.argv[2]))
        return
    folder = sys.argv[1]
    bomb = zeros_deflated(3 << 30)
    for turned in (True, False):
        name = "bomb-turned.png" if turned else "bomb.png"
        with open(os.path.join(folder, name), "wb") as out:
            out.write(png(16, 16, 8, 2, bomb, turned))

    small = subprocess.run(["convert", "-size", "8x8", "xc:gray", "jpg:-"], check=True,
                           capture_output=True).stdout
    frame = small.index(b"\xff\xc0")
    claim = small[:frame + 5] + struct.pack(">HH", 4000, 6000) + small[frame + 9:]
    with open(os.path.join(folder, "claim-turned.jpg"), "wb") as out:
        out.write(with_exif(claim))

    # 24 MP, 16-bit RGBA: each row a short stretch of noise repeated, so the
    # file stays well under the upload limit.
    width, height = 6000, 4000
    packer = zlib.compressobj(6)
    stretch = os.urandom(8 * 500)
    data = b"".join(packer.compress(b"\x00" + stretch[y % 7:] + stretch * 11 + stretch[:y % 7])
                    for y in range(height)) + packer.flush()
    with open(os.path.join(folder, "deep-turned.png"), "wb") as out:
        out.write(png(width, height, 16, 6, data, True))

    plasma = subprocess.run(["convert", "-size", "6000x4000", "plasma:", "ppm:-"], check=True,
                            capture_output=True).stdout
    for name, options in (("progressive-turned.jpg", ["-interlace", "JPEG", "-quality", "90"]),
                          ("progressive-420-turned.jpg",
                           ["-interlace", "JPEG", "-sampling-factor", "4:2:0", "-quality", "85"]),
                          ("sequential-turned.jpg", ["-quality", "90"])):
        jpeg = subprocess.run(["convert", "ppm:-"] + options + ["jpg:-"], input=plasma,
                              check=True, capture_output=True).stdout
        with open(os.path.join(folder, name), "wb") as out:
            out.write(with_exif(jpeg))
    with open(os.path.join(folder, "progressive-100-scans-turned.jpg"), "wb") as out:
        out.write(with_exif(progressive_of_runs(6000, 4000, 100)))

if __name__ == "__main__":
    main()
