#!/usr/bin/env python3
"""Checks a zip archive the way the backend's readers see it: `unzip -t`
passes, zipfile.testzip() finds no bad member, the archive is exactly the
sum of 76 + 2 × name + compressed data over its members plus 22, and every
member's raw deflate data inflates with zlib to its size and CRC-32.
Prints "ok" or the first fault and exits 1."""
import struct
import subprocess
import sys
import zipfile
import zlib


def main(path):
    r = subprocess.run(["unzip", "-tq", path], capture_output=True, text=True)
    # An archive of no members is "empty" to unzip, and its exit says so.
    if r.returncode != 0 and "zipfile is empty" not in r.stdout + r.stderr:
        print("unzip -t: " + (r.stdout + r.stderr).strip())
        return 1
    data = open(path, "rb").read()
    with zipfile.ZipFile(path) as z:
        bad = z.testzip()
        if bad is not None:
            print("testzip: " + bad)
            return 1
        total = 22
        for info in z.infolist():
            name_len, extra_len = struct.unpack("<HH", data[info.header_offset + 26:info.header_offset + 30])
            start = info.header_offset + 30 + name_len + extra_len
            raw = data[start:start + info.compress_size]
            plain = zlib.decompress(raw, -15)
            if len(plain) != info.file_size or (zlib.crc32(plain) & 0xFFFFFFFF) != info.CRC:
                print("member " + info.filename + ": size or crc differs")
                return 1
            if info.compress_type != zipfile.ZIP_DEFLATED or extra_len != 0:
                print("member " + info.filename + ": not plain deflate")
                return 1
            # Names without the UTF-8 flag are read as code page 437.
            raw_name = info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")
            total += 76 + 2 * len(raw_name) + info.compress_size
        if total != len(data):
            print("length %d, the costs say %d" % (len(data), total))
            return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
