#!/usr/bin/env bash
# Installs what is needed, builds the Release and the sanitizer (ASan + UBSan)
# builds, and runs every test in both.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/tools/setup.sh"

jobs=$(nproc)
build() {
  local dir="$1"
  shift
  cmake -S "$root" -B "$dir" -G Ninja -Wno-dev "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build "$root/build/release" -DCMAKE_BUILD_TYPE=Release
ctest --test-dir "$root/build/release" --output-on-failure -j "$jobs"

# Unoptimised with line tables: a third of the compile time of an optimised
# sanitizer build, which matters most on a two-core machine.
build "$root/build/asan" -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O0 -g1" -DVELLAMOR_SANITIZE=ON -DVELLAMOR_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs"
