#!/usr/bin/env bash
# Installs what is needed, builds Vellamor and starts it. Until the desktop
# window is part of the build, this runs the development harness's
# self-check, which drives the built records from outside.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/tools/setup.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/release" -j "$(nproc)"
exec bash "$root/tests/dev/harness_test.sh" "$root/build/release/tools/dev/vellamor-dev"
