#!/usr/bin/env python3
"""Writes archives with Python's zipfile for the ZIP reader's cross-checks.

Usage: make_python_zips.py OUT_DIR
Writes OUT_DIR/python.zip (one entry per method zipfile writes, one forced ZIP64 entry),
OUT_DIR/python-stream.zip (written to an unseekable stream, so every entry has a data
descriptor), and OUT_DIR/expected/<entry name> with each entry's bytes.
"""
import io
import os
import random
import sys
import zipfile


class Unseekable(io.RawIOBase):
    def __init__(self, target):
        self.target = target

    def writable(self):
        return True

    def write(self, data):
        return self.target.write(data)

    def seekable(self):
        return False


def contents():
    rng = random.Random(4)
    words = [b"brackwen ", b"window ", b"entry ", b"\n", bytes([0xC3, 0xA9])]
    text = b"".join(rng.choice(words) for _ in range(40000))
    noise = bytes(rng.getrandbits(8) for _ in range(20000))
    return {
        "stored.bin": (zipfile.ZIP_STORED, noise),
        "deflated.txt": (zipfile.ZIP_DEFLATED, text),
        "bzip2.txt": (zipfile.ZIP_BZIP2, text),
        "lzma.txt": (zipfile.ZIP_LZMA, text),
        "sub/dir/empty.txt": (zipfile.ZIP_DEFLATED, b""),
        "caf\u00e9.txt": (zipfile.ZIP_DEFLATED, b"utf-8 name\n"),
    }


def main():
    out = sys.argv[1]
    expected = os.path.join(out, "expected")
    entries = contents()
    for name, (_, data) in entries.items():
        path = os.path.join(expected, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    with open(os.path.join(expected, "zip64.txt"), "wb") as f:
        f.write(entries["deflated.txt"][1])

    with zipfile.ZipFile(os.path.join(out, "python.zip"), "w") as z:
        for name, (method, data) in entries.items():
            z.writestr(zipfile.ZipInfo(name), data, compress_type=method)
        with z.open("zip64.txt", "w", force_zip64=True) as f:
            f.write(entries["deflated.txt"][1])

    with open(os.path.join(out, "python-stream.zip"), "wb") as raw:
        with zipfile.ZipFile(Unseekable(raw), "w") as z:
            for name, (method, data) in entries.items():
                z.writestr(zipfile.ZipInfo(name), data, compress_type=method)


if __name__ == "__main__":
    main()
