#!/usr/bin/env python3
"""Generates the benchmark tree (never inside the repository).

  gen_tree.py ROOT

ROOT/tree: ~20,000 small files in ~400 folders, ~2,000 mixed files from 1 KiB
to 8 MiB, two 1 GiB files; half of the data compressible text, half random.
ROOT/huge.bin: one 2 GiB file for the memory measurement.
A finished tree is marked with ROOT/.complete and reused.
"""
import math
import os
import random
import sys

MIB = 1 << 20
rng = random.Random(20261217)

WORDS = ("backup folder file copy drive version restore manifest hash zstd "
         "the of and to in is it that for on with as was at by this be from "
         "report invoice photo music project source build target config data "
         "alpha beta gamma delta 2024 2025 01 02 03 10 42 100 1000 error ok").split()


def text_pool(size):
    out, total = [], 0
    while total < size:
        line = " ".join(rng.choices(WORDS, k=rng.randint(4, 16))) + "\n"
        out.append(line)
        total += len(line)
    return "".join(out).encode()[:size]


POOL = text_pool(64 * MIB)


def content(size, compressible):
    if not compressible:
        return os.urandom(size)
    chunks, left = [], size
    while left > 0:
        n = min(left, 4 * MIB)
        off = rng.randrange(0, len(POOL) - n)
        chunks.append(POOL[off:off + n])
        left -= n
    return b"".join(chunks)


def write(path, size, compressible):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 16 * MIB)
            f.write(content(n, compressible))
            left -= n


def main():
    root = sys.argv[1]
    if os.path.exists(os.path.join(root, ".complete")):
        return
    tree = os.path.join(root, "tree")
    for i in range(20000):
        folder = os.path.join(tree, "small", "d%03d" % (i % 400 // 20), "e%03d" % (i % 400))
        write(os.path.join(folder, "f%05d.%s" % (i, "txt" if i % 2 == 0 else "bin")),
              rng.randint(0, 8192), i % 2 == 0)
    for i in range(2000):
        size = int(math.exp(rng.uniform(math.log(1024), math.log(8 * MIB))))
        write(os.path.join(tree, "mixed", "m%02d" % (i % 40), "g%04d.%s" % (i, "txt" if i % 2 == 0 else "dat")),
              size, i % 2 == 0)
    write(os.path.join(tree, "big", "big-text.txt"), 1024 * MIB, True)
    write(os.path.join(tree, "big", "big-random.dat"), 1024 * MIB, False)
    write(os.path.join(root, "huge.bin"), 2048 * MIB, True)
    open(os.path.join(root, ".complete"), "w").close()


if __name__ == "__main__":
    main()
