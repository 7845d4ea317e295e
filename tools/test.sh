#!/usr/bin/env bash
# Installs what is needed, builds the Release and the sanitizer (ASan + UBSan)
# builds, runs every test in both and the page's tests, and ends with one
# line "N passed, N failed" over all of them. Every stage runs whatever the
# ones before it gave: a set-up or build that fails counts as one failed
# test (the tests it could still build run all the same), and so does a
# stage that ends without its own counts. The exit status is 0 only when
# nothing failed.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

jobs=$(nproc)
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT
passed=0
failed=0

bash "$root/tools/setup.sh" || failed=$((failed + 1))

# build DIR CMAKE-ARGS...: configures and builds as much as builds; a
# failure counts once.
build() {
  local dir="$1"
  shift
  if ! cmake -S "$root" -B "$dir" -G Ninja -Wno-dev "$@" >/dev/null ||
    ! cmake --build "$dir" -j "$jobs" -- -k 0; then
    echo "构建失败: $dir" >&2
    failed=$((failed + 1))
  fi
}

# Tests that use the program's fixed ports (5011 web, 11435 local model)
# would meet a Vellamor the user left running. Where the machine allows it
# (root, `unshare -n`), the tests run in a network namespace of their own,
# with a loopback of their own; elsewhere on the machine's loopback.
private_net=0
if [[ $(id -u) -eq 0 ]] && unshare -n sh -c 'ip link set lo up' 2>/dev/null; then
  private_net=1
else
  for port in 5011 11435; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "端口 $port 已被另一个程序占用（可能是正在运行的 Vellamor），用到它的测试会失败：请先关闭它再测试，或以 root 运行，让测试在自己的网络空间里进行" >&2
    fi
  done
fi
isolated() {
  if ((private_net)); then
    unshare -n bash -c 'ip link set lo up && exec "$@"' isolated "$@"
  else
    "$@"
  fi
}

# ctest_stage NAME DIR CTEST-ARGS...: runs the tests of DIR and counts them
# from ctest's summary line ("100% tests passed, 0 tests failed out of 57");
# without that line the stage counts as one failure.
ctest_stage() {
  local name="$1" dir="$2"
  shift 2
  isolated ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" "$@" | tee "$log/$name"
  local status=$? line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log/$name" | tail -1)
  if [[ "$line" =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
    failed=$((failed + BASH_REMATCH[1]))
  elif ((status != 0)); then
    failed=$((failed + 1))
  fi
}

# The page is built in the Release build only; its tests run below with
# their own counts, so ctest leaves them out here. The build uses the Node
# that the set-up made sure of, whatever an earlier configuration found.
node_tools=()
command -v node >/dev/null && node_tools+=(-DNODE_EXECUTABLE="$(command -v node)")
command -v npm >/dev/null && node_tools+=(-DNPM_EXECUTABLE="$(command -v npm)")
build "$root/build/release" -DCMAKE_BUILD_TYPE=Release "${node_tools[@]}"
ctest_stage release "$root/build/release" -LE page

# Unoptimised with line tables: a third of the compile time of an optimised
# sanitizer build, which matters most on a two-core machine.
build "$root/build/asan" -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O0 -g1" -DVELLAMOR_SANITIZE=ON -DVELLAMOR_BENCH=OFF \
  -DVELLAMOR_UI=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 ctest_stage asan "$root/build/asan"

isolated bash "$root/tools/page-test.sh" | tee "$log/page"
page_status=$?
if [[ "$(tail -1 "$log/page")" =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed$ ]]; then
  passed=$((passed + BASH_REMATCH[1]))
  failed=$((failed + BASH_REMATCH[2]))
elif ((page_status != 0)); then
  failed=$((failed + 1))
fi

echo "$passed passed, $failed failed"
((failed == 0))
