#!/usr/bin/env python3
"""Fills the integrity record of an STM32WLE5 application image's binary.

The image reserves the record's slot past its vector table (magic word,
then the length and CRC-32 words left open); the bootloader starts the image
only when the record holds. This writes the binary's length and the CRC-32
(IEEE 802.3) of the whole binary, with the CRC word counted as zero, into
the slot, after checking that the binary begins as the chip needs it: its
initial stack pointer in SRAM and its reset vector a Thumb address inside
the image.

usage: app_image_record.py RAW BINARY ORIGIN OFFSET MAGIC MAX_LENGTH

RAW is the image as objcopy wrote it; BINARY, written only when every check
holds (and replaced in one step), the image with its record filled.
"""
import os
import struct
import sys
import zlib


def main(argv):
    if len(argv) != 7:
        print(__doc__.strip().splitlines()[-4], file=sys.stderr)
        return 2
    path, out = argv[1], argv[2]
    origin, offset, magic, max_length = (int(v, 0) for v in argv[3:])
    with open(path, "rb") as f:
        image = bytearray(f.read())

    def fail(why):
        print(f"{path}: {why}", file=sys.stderr)
        return 1

    if len(image) < offset + 12:
        return fail(f"{len(image)} bytes: too short for the record at +{offset:#x}")
    if len(image) > max_length:
        return fail(f"{len(image)} bytes: larger than the application area ({max_length})")
    sp, reset = struct.unpack_from("<II", image, 0)
    if sp & 0x2FFE0000 != 0x20000000:
        return fail(f"first word {sp:#010x} is no stack pointer in SRAM: no vector table at the start")
    if not (reset & 1) or not origin <= (reset & ~1) < origin + len(image):
        return fail(f"reset vector {reset:#010x} is no Thumb address inside the image")
    found, = struct.unpack_from("<I", image, offset)
    if found != magic:
        return fail(f"no record slot at +{offset:#x} (found {found:#010x})")
    struct.pack_into("<II", image, offset + 4, len(image), 0)
    crc = zlib.crc32(bytes(image)) & 0xFFFFFFFF
    struct.pack_into("<I", image, offset + 8, crc)
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(image)
    os.replace(tmp, out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
