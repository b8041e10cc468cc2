#!/usr/bin/env bash
# Installs everything FerroVane needs to build, run and test on Debian 12.
# Idempotent and non-interactive; safe to run on every build.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git clang-format
  # tests and benchmarks (the engine's tests mount an exFAT image where they can)
  libgtest-dev libgmock-dev libbenchmark-dev inotify-tools exfat-fuse exfatprogs
  # store and shared layers
  nlohmann-json3-dev
  # engine: compression, hashing, encryption
  libzstd-dev zstd libssl-dev libargon2-dev libsodium-dev librust-blake3-dev b3sum
  # test oracles for the encrypted format and for update signatures
  python3 python3-cryptography python3-argon2 minisign
  # embedded page assets; fonttools (with brotli for WOFF2) cuts the symbol font
  libbrotli-dev fonttools python3-brotli
  # desktop shell: window, web view, tray, notifications, secret store
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  libsecret-1-dev libgl1-mesa-dri
  # network (cloud upload, self-update)
  libcurl4-openssl-dev libcpp-httplib-dev
  # secret store tests: a keyring daemon on a private session bus
  gnome-keyring
  # window tests: virtual display, private session bus, WebDriver
  xvfb xauth dbus dbus-x11 webkit2gtk-driver
  # page flow tests: the browser that playwright-core drives
  chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  if [ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v -e lock -e partial)" ]; then
    $SUDO apt-get update -qq
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" || {
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  }
fi

# Page fonts and the page's test tools (happy-dom, playwright-core, which
# drives Debian's chromium and never downloads a browser) come from npm
# packages (see package.json); nothing is committed.
if [ -f package.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
  bash scripts/fonts.sh
fi
