#!/usr/bin/env bash
# Installs what is needed, builds the Release and the sanitizer (ASan + UBSan)
# builds, runs every test in both and the page's tests, and ends with one
# line "N passed, N failed" over all of them.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/tools/setup.sh"

jobs=$(nproc)
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT
build() {
  local dir="$1"
  shift
  cmake -S "$root" -B "$dir" -G Ninja -Wno-dev "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
passed=0
failed=0
# ctest's summary line: "100% tests passed, 0 tests failed out of 57".
count_ctest() {
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -1)
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}

# The page is built in the Release build only; its tests run below with
# their own counts, so ctest leaves them out here.
build "$root/build/release" -DCMAKE_BUILD_TYPE=Release
ctest --test-dir "$root/build/release" --output-on-failure -j "$jobs" -LE page | tee "$log/release"
count_ctest "$log/release"

# Unoptimised with line tables: a third of the compile time of an optimised
# sanitizer build, which matters most on a two-core machine.
build "$root/build/asan" -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O0 -g1" -DVELLAMOR_SANITIZE=ON -DVELLAMOR_BENCH=OFF \
  -DVELLAMOR_UI=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs" | tee "$log/asan"
count_ctest "$log/asan"

page_status=0
bash "$root/tools/page-test.sh" | tee "$log/page" || page_status=$?
line=$(tail -1 "$log/page")
if [[ "$line" =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed$ ]]; then
  passed=$((passed + BASH_REMATCH[1])); failed=$((failed + BASH_REMATCH[2]))
elif ((page_status != 0)); then
  failed=$((failed + 1))
fi

echo "$passed passed, $failed failed"
((failed == 0 && page_status == 0))
