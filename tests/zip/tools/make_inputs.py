#!/usr/bin/env python3
"""Writes the input tree that the committed 7-Zip fixtures were made from.

The ZIP tests rebuild the same bytes themselves (see cross_tool_test.cpp) and compare.
"""
import os
import sys


def alpha_text():
    # 34,000 letters from a 16-letter alphabet, then the same letters again: the repeat sits
    # more than 32 KiB back, which only the 64 KiB window of Deflate64 can reach.
    x = 1
    letters = bytearray()
    for _ in range(34000):
        x = (x * 1103515245 + 12345) % (1 << 31)
        letters.append(ord("a") + ((x >> 16) & 15))
    return bytes(letters) * 2 + b"\nend\n"


def main():
    root = sys.argv[1]
    os.makedirs(os.path.join(root, "text"), exist_ok=True)
    os.makedirs(os.path.join(root, "dir"), exist_ok=True)
    files = {
        "text/alpha.txt": alpha_text(),
        "zeros.bin": bytes(70000),
        "empty.txt": b"",
        "dir/\u00fcn\u00ef.txt": b"named\n",
    }
    for name, data in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
