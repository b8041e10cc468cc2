#!/usr/bin/env python3
"""Generates the three trees of the backup-run benchmark (never inside the
repository).

  gen_run_trees.py ROOT [TREE...]

ROOT/small: 20,000 files of 0-8 KiB in 400 folders.
ROOT/medium: 20,000 files of 1-64 KiB (uniform) in 400 folders (about 630 MiB).
ROOT/mixed: 2,000 files of 1 KiB to 8 MiB (log-uniform, about 1.5 GiB).
ROOT/large: four files of 1 GiB.
Half of each tree's files are compressible word text, half random bytes.
Without TREE names, the trees small, mixed and large are made (medium only
when named). A finished tree is marked with ROOT/.<tree>.complete (outside the tree) and reused.
"""
import math
import os
import sys

GIB = 1 << 30

# The same word text and random bytes as the engine benchmark's tree.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_tree import MIB, rng, write  # noqa: E402


def small(root):
    for i in range(20000):
        folder = os.path.join(root, "d%03d" % (i % 400 // 20), "e%03d" % (i % 400))
        write(os.path.join(folder, "f%05d.%s" % (i, "txt" if i % 2 == 0 else "bin")),
              rng.randint(0, 8192), i % 2 == 0)


def medium(root):
    for i in range(20000):
        folder = os.path.join(root, "d%03d" % (i % 400 // 20), "e%03d" % (i % 400))
        write(os.path.join(folder, "f%05d.%s" % (i, "txt" if i % 2 == 0 else "bin")),
              rng.randint(1024, 65536), i % 2 == 0)


def mixed(root):
    # Log-uniform sizes, scaled so that the tree holds about 1.5 GiB.
    raw = [math.exp(rng.uniform(math.log(1024), math.log(8 * MIB))) for _ in range(2000)]
    scale = 1.5 * GIB / sum(raw)
    for i, size in enumerate(raw):
        size = max(1024, min(8 * MIB, int(size * scale)))
        write(os.path.join(root, "m%02d" % (i % 40), "g%04d.%s" % (i, "txt" if i % 2 == 0 else "dat")),
              size, i % 2 == 0)


def large(root):
    for i in range(4):
        write(os.path.join(root, "big%d.%s" % (i, "txt" if i % 2 == 0 else "dat")), GIB, i % 2 == 0)


def main():
    base = sys.argv[1]
    builders = {"small": small, "medium": medium, "mixed": mixed, "large": large}
    names = sys.argv[2:] or ["small", "mixed", "large"]
    for name in names:
        build = builders[name]
        root = os.path.join(base, name)
        mark = os.path.join(base, "." + name + ".complete")
        if os.path.exists(mark):
            continue
        build(root)
        open(mark, "w").close()


if __name__ == "__main__":
    main()
