#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes small files of the kinds whose headers claim more than they hold,
or whose header read alone is costly, and runs a spinpix build on each under
a 4 GiB address-space limit, reporting how the run ended, its wall time and
the peak resident memory of the tool and its reader (GNU time's maximum
resident set over the waited-for processes).

  python3 bench/header_hunt.py BUILD/spinpix [OTHER/spinpix ...]

Each file is at most 200 KB. The densest legitimate JPEG (cjpeg, one DC
scan, Y 4x1, Cb 1x4, Cr 1x1, 8192 x 8192) is run too, when cjpeg is there.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib


def be(value, size):
    return value.to_bytes(size, "big")


def le(value, size):
    return value.to_bytes(size, "little")


def png_chunk(kind, data):
    return be(len(data), 4) + kind + data + be(zlib.crc32(kind + data), 4)


def png(width, height, depth, colour, extra=b"", idat=None):
    header = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0)
    if idat is None:
        idat = zlib.compress(b"\0" * 200000, 9)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + extra +
            png_chunk(b"IDAT", idat) + png_chunk(b"IEND", b""))


def psd(width, height, compression, resources=b"", body=200000):
    return (b"8BPS" + be(1, 2) + b"\0" * 6 + be(3, 2) + be(height, 4) +
            be(width, 4) + be(8, 2) + be(3, 2) + be(0, 4) +
            be(len(resources), 4) + resources + be(0, 4) +
            be(compression, 2) + b"\0" * body)


def gif(width, height, body=200000):
    return (b"GIF89a" + le(width, 2) + le(height, 2) + b"\0\0\0" + b"\x2c" +
            le(0, 4) + le(width, 2) + le(height, 2) + b"\0\x08" +
            b"\x01" * body)


def jpeg_frame(width, height, before=b""):
    dqt = b"\xff\xdb\x00\x43\x00" + b"\x01" * 64
    frame = b"\xff\xc0\x00\x11\x08" + be(height, 2) + be(width, 2) + b"\x03"
    for i in (1, 2, 3):
        frame += bytes([i, 0x11, 0])
    scan = b"\xff\xda\x00\x0c\x03\x01\x00\x02\x00\x03\x00\x00\x3f\x00"
    return b"\xff\xd8" + dqt + before + frame + scan + b"\0" * 1000


def small_jpeg(tmp, width=8, height=8):
    """A real baseline JPEG made by cjpeg, with its frame's size patched."""
    ppm = os.path.join(tmp, "small.ppm")
    with open(ppm, "wb") as out:
        out.write(b"P6 8 8 255\n" + b"\x80" * 192)
    data = subprocess.run(["cjpeg", ppm], check=True,
                          capture_output=True).stdout
    at = data.index(b"\xff\xc0")
    return data[:at + 5] + be(height, 2) + be(width, 2) + data[at + 9:]


def jfxx_thumbnail_bomb(tmp):
    thumbnail = small_jpeg(tmp, 25165, 25165)
    app0 = b"JFXX\0\x10" + thumbnail
    main = small_jpeg(tmp)
    return main[:2] + b"\xff\xe0" + be(len(app0) + 2, 2) + app0 + main[2:]


def psd_thumbnail_bomb(tmp):
    thumbnail = small_jpeg(tmp, 25165, 25165)
    data = (be(1, 4) + be(25165, 4) + be(25165, 4) + be(25165 * 3, 4) +
            be(25165 * 25165 * 3, 4) + be(len(thumbnail), 4) + be(24, 2) +
            be(1, 2) + thumbnail)
    if len(data) % 2:
        data += b"\0"
    resource = b"8BIM" + be(1036, 2) + b"\0\0" + be(len(data), 4) + data
    return psd(64, 64, 0, resources=resource, body=64 * 64 * 3)


def tiff(entries, arrays=b""):
    """A little-endian TIFF: `entries` as (tag, type, count, value), sorted,
    then `arrays` right after the directory."""
    out = b"II*\0" + le(8, 4) + le(len(entries), 2)
    for tag, kind, count, value in sorted(entries):
        out += le(tag, 2) + le(kind, 2) + le(count, 4) + le(value, 4)
    return out + le(0, 4) + arrays


def shared_strip_tiff():
    strips = 24000
    directory_end = 8 + 2 + 12 * 9 + 4
    offsets_at = directory_end
    counts_at = offsets_at + 4 * strips
    blob_at = counts_at + 4 * strips
    entries = [(256, 4, 1, 40000), (257, 4, 1, strips), (258, 3, 1, 8),
               (259, 3, 1, 5), (262, 3, 1, 1), (273, 4, strips, offsets_at),
               (277, 3, 1, 1), (278, 4, 1, 1), (279, 4, strips, counts_at)]
    blob = bytes([0x80]) + b"\0" * 1999
    arrays = (b"".join(le(blob_at, 4) for _ in range(strips)) +
              b"".join(le(len(blob), 4) for _ in range(strips)) + blob)
    return tiff(entries, arrays)


def many_tags_tiff():
    tags = 4000
    directory_end = 8 + 2 + 12 * (tags + 8) + 4
    blob_at = directory_end
    entries = [(256, 4, 1, 64), (257, 4, 1, 64), (258, 3, 1, 8),
               (259, 3, 1, 1), (262, 3, 1, 1), (273, 4, 1, blob_at),
               (278, 4, 1, 64), (279, 4, 1, 4096)]
    entries += [(50000 + i, 7, 180000, blob_at) for i in range(tags)]
    return tiff(entries, b"\0" * 180000)


def ztxt_png():
    text = zlib.compress(b"\0" * (16 << 20), 9)
    chunks = b"".join(png_chunk(b"zTXt", b"c%d\0\0" % i + text)
                      for i in range(23))
    return png(64, 64, 8, 0, extra=chunks,
               idat=zlib.compress(b"\0" * 65 * 64, 9))


def dense_jpeg(tmp):
    if shutil.which("cjpeg") is None:
        return None
    side = 8192
    ppm = os.path.join(tmp, "flat.ppm")
    with open(ppm, "wb") as out:
        out.write(b"P6 %d %d 255\n" % (side, side))
        out.write(bytes(side * side * 3))
    scans = os.path.join(tmp, "dc.scans")
    with open(scans, "w") as out:
        out.write("0,1,2: 0-0, 0, 0;\n")
    data = subprocess.run(["cjpeg", "-optimize", "-progressive", "-scans",
                           scans, "-sample", "4x1,1x4,1x1", ppm], check=True,
                          capture_output=True).stdout
    os.unlink(ppm)
    return data


def files(tmp):
    made = [
        ("psd_raw_900MB.psd", psd(15000, 20000, 0)),
        ("png_grey8_2GB.png", png(32000, 64000, 8, 0,
                                  idat=zlib.compress(b"\0" * 100000, 9) +
                                  bytes(range(256)) * 780)),
        ("gif_wide_2.6GB.gif", gif(40000, 65000)),
        ("tiff_shared_strips.tif", shared_strip_tiff()),
        ("jpeg_stray_byte.jpg", jpeg_frame(20000, 20000, b"\0")),
        ("jpeg_300_comments.jpg",
         jpeg_frame(20000, 20000, b"\xff\xfe\x00\x02" * 300)),
        ("png_23_ztxt.png", ztxt_png()),
        ("tiff_4000_tags.tif", many_tags_tiff()),
    ]
    if shutil.which("cjpeg") is not None:
        made.append(("jpeg_jfxx_thumbnail.jpg", jfxx_thumbnail_bomb(tmp)))
        made.append(("psd_thumbnail.psd", psd_thumbnail_bomb(tmp)))
        made.append(("dense_8192_one_dc_scan.jpg", dense_jpeg(tmp)))
    return made


def run(tool, path, work):
    output = os.path.join(work, "filtered.tif")
    if os.path.exists(output):
        os.unlink(output)
    timing = os.path.join(work, "time.txt")
    result = subprocess.run(
        ["/usr/bin/time", "-f", "%e %M", "-o", timing, "prlimit",
         "--as=%d" % (4 << 30), tool, path, "30"],
        cwd=work, capture_output=True, text=True, timeout=600)
    seconds, kib = open(timing).read().split()[-2:]
    lines = [l for l in result.stdout.splitlines() if l.strip()]
    message = lines[-2] if len(lines) >= 2 else (lines[-1] if lines else "")
    ended = "written" if os.path.exists(output) else message[:70]
    return float(seconds), int(kib) / 1024, ended


def main():
    tools = [os.path.abspath(t) for t in sys.argv[1:]]
    if not tools:
        sys.exit(__doc__)
    with tempfile.TemporaryDirectory() as tmp:
        for name, data in files(tmp):
            path = os.path.join(tmp, name)
            with open(path, "wb") as out:
                out.write(data)
            print("%s (%d bytes)" % (name, len(data)))
            for tool in tools:
                seconds, mib, ended = run(tool, path, tmp)
                print("  %-40s %7.2f s %8.1f MiB  %s" %
                      (tool[-40:], seconds, mib, ended))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
