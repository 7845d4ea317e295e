#!/usr/bin/env bash
# Installs what is needed, builds Vellamor and starts its window. Where there
# is no display (a server, a container), it first starts a virtual one with
# Xvfb and says which, so that the window can be looked at with
# `DISPLAY=:N import -window root shot.png`.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/tools/setup.sh"
# The Node that the set-up made sure of, whatever an earlier configuration found.
cmake -S "$root" -B "$root/build/release" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release \
  -DNODE_EXECUTABLE="$(command -v node)" -DNPM_EXECUTABLE="$(command -v npm)" >/dev/null
cmake --build "$root/build/release" -j "$(nproc)" --target vellamor
program="$root/build/release/src/vellamor"

if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
  exec "$program"
fi

display_file=$(mktemp)
# Xvfb picks a free display number and writes it to descriptor 3.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; rm -f "$display_file"' EXIT
for _ in $(seq 100); do
  [[ -s "$display_file" ]] && break
  sleep 0.1
done
if [[ ! -s "$display_file" ]]; then
  echo "没有图形显示，Xvfb 也无法启动" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$display_file")"
echo "没有图形显示：Vellamor 在 Xvfb 虚拟显示 $DISPLAY 上运行（截图：DISPLAY=$DISPLAY import -window root 截图.png）"
"$program"
