#!/usr/bin/python3
"""Wraps a 16-bit RGGB mosaic (raw little-endian samples, row by row, or a 16-bit binary PGM such as
the scene generator's --raw writes) into a small DNG 1.4 with the camera and colour tags of a
typical raw photo. Written with tifffile so that the raw road is tested
against files that none of our own code wrote.

usage: make_test_dng.py MOSAIC WIDTH HEIGHT OUT [--crop-origin X,Y] [--masked] [--pattern RGGB]
                        [--bits N] [--planes N] [--big-endian] [--linearize]
                        [--tile W,H | --rows-per-strip N] [--active-area T,L,B,R]
                        [--black-level V] [--flat-linearization] [--compression-tag N]

--compression-tag rewrites the stored Compression value after writing, leaving the samples as they
are: a file that claims a compression its data does not have.
"""
import argparse
import re

import numpy
import tifffile


def rationals(values, denominator=10000):
    out = []
    for v in values:
        out += [int(round(v * denominator)), denominator]
    return out


def read_mosaic(path, width, height):
    with open(path, "rb") as f:
        raw = f.read()
    header = re.match(rb"P5\s+(\d+)\s+(\d+)\s+(\d+)\s", raw)
    if not header:
        return numpy.frombuffer(raw, dtype="<u2").reshape(height, width)
    w, h, maxval = (int(v) for v in header.groups())
    if (w, h) != (width, height) or not 255 < maxval < 65536:
        raise SystemExit(f"{path}: a {w} x {h} PGM of maximum {maxval}, not a {width} x {height} 16-bit one")
    return numpy.frombuffer(raw, dtype=">u2", count=w * h, offset=header.end()).reshape(h, w).astype("<u2")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mosaic")
    p.add_argument("width", type=int)
    p.add_argument("height", type=int)
    p.add_argument("out")
    p.add_argument("--crop-origin", default="0,0")
    p.add_argument("--masked", action="store_true", help="add masked areas and black-level deltas")
    p.add_argument("--pattern", default="RGGB")
    p.add_argument("--bits", type=int, default=16)
    p.add_argument("--planes", type=int, default=1)
    p.add_argument("--big-endian", action="store_true")
    p.add_argument("--linearize", action="store_true", help="a LinearizationTable doubling every value")
    p.add_argument("--tile", default="", help="store the image in W x H tiles")
    p.add_argument("--rows-per-strip", type=int, default=0)
    p.add_argument("--active-area", default="", help="ActiveArea top,left,bottom,right")
    p.add_argument("--black-level", type=int, default=None,
                   help="one BlackLevel for every site, stored as a signed rational")
    p.add_argument("--flat-linearization", action="store_true", help="a one-entry LinearizationTable")
    p.add_argument("--compression-tag", type=int, default=0)
    a = p.parse_args()

    data = read_mosaic(a.mosaic, a.width, a.height)
    if a.planes > 1:
        data = numpy.repeat(data[:, :, None], a.planes, axis=2)
    colours = {"R": 0, "G": 1, "B": 2}
    pattern = bytes(colours[c] for c in a.pattern)
    cx, cy = (int(v) for v in a.crop_origin.split(","))

    tags = [
        (271, "s", 0, "Kestrova", True),                       # Make
        (272, "s", 0, "Kestrova Duo 360", True),               # Model
        (274, "H", 1, 1, True),                                # Orientation
        (33421, "H", 2, (2, 2), True),                          # CFARepeatPatternDim
        (33422, "B", 4, pattern, True),                         # CFAPattern
        (50706, "B", 4, (1, 4, 0, 0), True),                    # DNGVersion
        (50707, "B", 4, (1, 1, 0, 0), True),                    # DNGBackwardVersion
        (50708, "s", 0, "Kestrova Duo 360 Test", True),        # UniqueCameraModel
        (50710, "B", 3, (0, 1, 2), True),                       # CFAPlaneColor
        (50711, "H", 1, 1, True),                               # CFALayout
        (50717, "H", 1, 8191, True),                            # WhiteLevel (kTestDngWhiteLevel)
        (50718, "2I", 2, (1, 1, 1, 1), True),                   # DefaultScale
        (50719, "2I", 2, (cx, 1, cy, 1), True),                 # DefaultCropOrigin
        (50720, "2I", 2, (a.width - 2 * cx, 1, a.height - 2 * cy, 1), True),  # DefaultCropSize
        (50721, "2i", 9, rationals([0.6722, -0.0635, -0.0963, -0.4287, 1.2460, 0.2028,
                                    -0.0908, 0.2162, 0.5668]), True),           # ColorMatrix1
        (50722, "2i", 9, rationals([0.6171, -0.1019, -0.0660, -0.4361, 1.2033, 0.2513,
                                    -0.0847, 0.1879, 0.5766]), True),           # ColorMatrix2
        (50727, "2I", 3, rationals([1, 1, 1]), True),           # AnalogBalance
        (50728, "2I", 3, rationals([0.4921, 1.0, 0.6212]), True),  # AsShotNeutral
        (50730, "2i", 1, (-50, 100), True),                     # BaselineExposure
        (50731, "2I", 1, (1, 1), True),                         # BaselineNoise
        (50732, "2I", 1, (3, 2), True),                         # BaselineSharpness
        (50734, "2I", 1, (1, 1), True),                         # LinearResponseLimit
        (50778, "H", 1, 17, True),                              # CalibrationIlluminant1: A
        (50779, "H", 1, 21, True),                              # CalibrationIlluminant2: D65
        (50964, "2i", 9, rationals([0.7120, 0.1471, 0.1051, 0.2720, 0.8306, -0.1026,
                                    0.0356, -0.1702, 0.9597]), True),           # ForwardMatrix1
        (50965, "2i", 9, rationals([0.6793, 0.2157, 0.0693, 0.2730, 0.8858, -0.1588,
                                    0.0295, -0.1260, 0.9216]), True),           # ForwardMatrix2
        (51041, "d", 6, (2.0e-5, 1.5e-7, 2.1e-5, 1.6e-7, 2.2e-5, 1.7e-7), True),  # NoiseProfile
    ]
    if a.black_level is None:
        tags += [(50713, "H", 2, (2, 2), True),                 # BlackLevelRepeatDim
                 (50714, "H", 4, (64, 66, 65, 63), True)]       # BlackLevel per site
    else:
        tags += [(50713, "H", 2, (1, 1), True), (50714, "2i", 1, (a.black_level, 1), True)]
    if a.flat_linearization:
        tags.append((50712, "H", 1, (100,), True))
    if a.active_area:
        tags.append((50829, "I", 4, tuple(int(v) for v in a.active_area.split(",")), True))
    if a.linearize:
        tags.append((50712, "H", 32768, tuple(min(2 * i, 65535) for i in range(32768)), True))
    if a.masked:
        tags += [
            (50829, "I", 4, (0, 0, a.height, a.width), True),          # ActiveArea
            (50830, "I", 4, (0, 0, 2, a.width), True),                 # MaskedAreas
            (50715, "2i", 2, (1, 1, -1, 1), True),                     # BlackLevelDeltaH (2 columns)
            (51008, "B", 4, (0, 0, 0, 0), True),                       # OpcodeList1 (empty list)
        ]
    layout = {}
    if a.tile:
        tw, th = (int(v) for v in a.tile.split(","))
        layout["tile"] = (th, tw)
    elif a.rows_per_strip:
        layout["rowsperstrip"] = a.rows_per_strip
    order = ">" if a.big_endian else "<"
    with tifffile.TiffWriter(a.out, bigtiff=False, byteorder=order) as tif:
        tif.write(data, photometric=32803 if a.planes == 1 else 34892, compression=None,
                  bitspersample=a.bits, subfiletype=0, software="make_test_dng",
                  extratags=tags, metadata=None, **layout)
    if a.compression_tag:
        with tifffile.TiffFile(a.out) as tif:
            tag = tif.pages[0].tags["Compression"]
            where, byteorder = tag.valueoffset, tif.byteorder
        with open(a.out, "r+b") as f:
            f.seek(where)
            f.write(a.compression_tag.to_bytes(2, "big" if byteorder == ">" else "little"))


if __name__ == "__main__":
    main()
