#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again:
# when everything is present it changes nothing and prints nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  nlohmann-json3-dev libicu-dev libsodium-dev libargon2-dev libssl-dev libsqlite3-dev
  libcurl4-openssl-dev libbrotli-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  lighttpd lighttpd-mod-webdav sqlite3 openssl curl
  chromium fonts-noto-cjk
  libgtk-3-dev libwebkit2gtk-4.1-dev libkeybinder-3.0-dev
  xvfb xauth xdotool x11-utils imagemagick
  espeak-ng sox
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "需要 root 权限安装: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The system lighttpd service is not ours; tests start their own instance.
if command -v systemctl >/dev/null 2>&1; then
  systemctl disable --now lighttpd >/dev/null 2>&1 || true
fi

# The page is built with Node 20.19 or newer and its npm. Debian's own npm
# package would replace that npm with an older one and fight the installed
# Node, so this only says what is missing. The page's npm packages come from
# ui/package-lock.json through `npm ci`, which the build runs itself.
node_missing=()
if ! command -v node >/dev/null 2>&1; then
  node_missing+=("Node.js 20.19 或更新")
elif ! node -e 'const [a,b]=process.versions.node.split(".").map(Number);process.exit(a>20||(a===20&&b>=19)?0:1)'; then
  node_missing+=("Node.js 20.19 或更新（现有 $(node --version)）")
fi
command -v npm >/dev/null 2>&1 || node_missing+=("npm")
if ((${#node_missing[@]})); then
  echo "构建网页还缺: ${node_missing[*]}。请安装后重试；只构建 C++ 部分时给 cmake 加 -DVELLAMOR_UI=OFF。" >&2
  exit 1
fi
