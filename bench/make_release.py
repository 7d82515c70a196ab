#!/usr/bin/env python3
"""Builds a game release for the install benchmarks: a ZIP package and its file list.

The default shape is the size of a real release: one 150 MB file, 100 files of 1 MB and 2,000
files of 4 KB (about 250 MB unpacked), deflated at level 6 to about 165 MB. The content mixes
runs of words with random bytes so that it compresses like game data. The same seed always
gives the same bytes.

    make_release.py OUT_DIR [--shape realistic|10mb|1gb] [--changed-chunks N --version V]

(The 10mb and 1gb shapes hold the same number of files, so that a comparison of the two shows
what the size of the package costs.) With --changed-chunks the first N files of the middle group
(the 1 MB chunks of the realistic shape) get other content and every other file stays byte for
byte the same: the next release of a weekly patch, published as version V.

writes OUT_DIR/package.zip and OUT_DIR/release.json (a manifest release whose package URL is
the placeholder "@URL@").
"""

import argparse
import hashlib
import json
import os
import random
import zipfile

SHAPES = {
    # name: ([(count, size), ...], deflate level)
    "realistic": ([(1, 150 << 20), (100, 1 << 20), (2000, 4096)], 6),
    "10mb": ([(1, 2 << 20), (100, 40 << 10), (2000, 4096)], 6),
    "1gb": ([(1, 1400 << 20), (100, 1 << 20), (2000, 4096)], 1),
}


class Content:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        words = ["".join(self.rng.choice("abcdefghijklmnopqrstuvwxyz")
                         for _ in range(self.rng.randint(2, 10))) for _ in range(1000)]
        text = " ".join(self.rng.choice(words) for _ in range(800000)).encode()
        self.corpus = text[: 4 << 20]

    def variant(self, seed):
        """The same corpus drawn in another order: content no earlier release had."""
        other = Content.__new__(Content)
        other.rng = random.Random(seed)
        other.corpus = self.corpus
        return other

    def block(self, size):
        """About a third random bytes, the rest text: deflate keeps roughly 64 %."""
        out = bytearray()
        while len(out) < size:
            k = min(size - len(out), 16384)
            if self.rng.random() < 0.33:
                out += self.rng.randbytes(k)
            else:
                start = self.rng.randrange(0, len(self.corpus) - k)
                out += self.corpus[start:start + k]
        return bytes(out)


def file_names(groups):
    for group, (count, size) in enumerate(groups):
        for i in range(count):
            if count == 1:
                yield f"Brackwen_Data/level{group}.pak", size
            elif count <= 100:
                yield f"Brackwen_Data/chunks{group}/chunk{i:04}.bin", size
            else:
                yield f"Brackwen_Data/small{group}/s{i // 100:02}/f{i:05}.dat", size


def entry_info(name, level, mode):
    info = zipfile.ZipInfo(name, date_time=(2026, 7, 12, 15, 22, 44))
    info.compress_type = zipfile.ZIP_DEFLATED
    for spelling in ("compress_level", "_compresslevel"):  # 3.13 and 3.11/3.12
        if hasattr(info, spelling):
            setattr(info, spelling, level)
            break
    info.external_attr = (0o100000 | mode) << 16
    return info


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out_dir")
    parser.add_argument("--shape", choices=sorted(SHAPES), default="realistic")
    parser.add_argument("--changed-chunks", type=int, default=0)
    parser.add_argument("--version", default="0.4.77-alpha")
    args = parser.parse_args()
    groups, level = SHAPES[args.shape]
    changed = {f"Brackwen_Data/chunks1/chunk{i:04}.bin" for i in range(args.changed_chunks)}
    os.makedirs(args.out_dir, exist_ok=True)
    package = os.path.join(args.out_dir, "package.zip")
    content = Content(20261215)
    patch = content.variant(20261216)
    files = []
    with zipfile.ZipFile(package, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=level) as z:
        executable = b"#!/bin/sh\necho Brackwen\n"
        z.writestr(entry_info("Brackwen", level, 0o755), executable)
        files.append({"path": "Brackwen", "size": len(executable),
                      "sha256": hashlib.sha256(executable).hexdigest()})
        for name, size in file_names(groups):
            digest = hashlib.sha256()
            # Written in pieces so that even the 1 GB shape never sits in memory whole.
            with z.open(entry_info(name, level, 0o644), "w",
                        force_zip64=size >= (1 << 31)) as entry:
                left = size
                while left:
                    piece = content.block(min(left, 8 << 20))
                    if name in changed:
                        # The original is still drawn, so that every later file stays the same.
                        piece = patch.block(len(piece))
                    digest.update(piece)
                    entry.write(piece)
                    left -= len(piece)
            files.append({"path": name, "size": size, "sha256": digest.hexdigest()})
    with open(package, "rb") as f:
        package_digest = hashlib.file_digest(f, "sha256").hexdigest()
    release = {
        "version": args.version,
        "package": {
            "fileName": f"brackwen-client-alpha-{args.version}.zip",
            "url": "@URL@",
            "sha256": package_digest,
            "size": os.path.getsize(package),
            "executable": "Brackwen",
            "files": files,
        },
    }
    with open(os.path.join(args.out_dir, "release.json"), "w") as f:
        json.dump(release, f)


if __name__ == "__main__":
    main()
