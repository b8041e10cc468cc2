#!/usr/bin/env bash
# Builds FerroVane and runs every test: the headless suites (also under
# AddressSanitizer and UndefinedBehaviorSanitizer), the page's modules under
# node's test runner, the page's flows in Chromium with a fake bridge, and
# the window tests under Xvfb on a private D-Bus.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=${FV_JOBS:-$(nproc)}
export CTEST_OUTPUT_ON_FAILURE=1

echo "== format (clang-format --dry-run over native/ and bench/)"
git ls-files -z 'native/*.cpp' 'native/*.hpp' 'bench/*.cpp' 'bench/*.hpp' |
  xargs -0 clang-format --dry-run -Werror

echo "== build (RelWithDebInfo)"
# Line tables (-g1) are all a failing test's backtrace needs; full debug
# information would cost a quarter of the build's time.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFV_BUILD_TESTS=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build -j"$jobs"

echo "== tests (headless and window; Xvfb display, private session bus)"
dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" \
  ctest --test-dir build -j"$jobs" --timeout 300

echo "== headless tests under AddressSanitizer + UBSan"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFV_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DCMAKE_C_FLAGS_DEBUG="-g1" \
  -DFV_BUILD_APP=OFF -DFV_BUILD_TESTS=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j"$jobs" --timeout 600

echo "== page modules (node --test)"
node --test tests/page/

echo "== page flows in Chromium (node --test)"
node --test --test-concurrency=2 tests/browser/
