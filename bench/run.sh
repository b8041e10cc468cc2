#!/usr/bin/env bash
# Builds the benchmarks and runs the engine benchmark on a generated tree.
# The tree (about 6 GB, plus room for copies) goes to $FV_BENCH_DIR, default
# /tmp/fv-bench; it is reused between runs.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${FV_BENCH_DIR:-/tmp/fv-bench}"
mkdir -p "$dir"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFV_BUILD_BENCH=ON \
  -DFV_BUILD_TESTS=OFF -DFV_BUILD_APP=OFF >/dev/null
cmake --build build-bench -j3 --target engine_bench
echo "generating the tree in $dir (reused when present)..."
python3 bench/gen_tree.py "$dir"
./build-bench/bench/engine_bench "$dir"
