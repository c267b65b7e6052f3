#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine.
# Idempotent: when every package is present it does nothing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git lld
  juce-modules-source juce-tools
  nlohmann-json3-dev libconcurrentqueue-dev libreaderwriterqueue-dev libkissfft-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcurl4-gnutls-dev
  libmysofa-dev libmysofa1
  libasound2-dev libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev
  libxinerama-dev libxcursor-dev libxext-dev libxcomposite-dev libgl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libxtst-dev
  xvfb xauth x11-apps imagemagick liblo-tools sox python3 clang-format
  # a window manager for the window tests that look at the editor below one (and
  # xprop, to see when it manages the screen)
  openbox x11-utils
  chromium chromium-driver
  # the system fonts the page tests give both browsers (tests/page/fonts.conf)
  fonts-dejavu-core
  # the benchmarks' anchors (linked into the benchmarks only)
  libzita-convolver-dev libfftw3-dev
)

missing=()
# Node.js and npm may come from outside Debian on this image; only add Debian's when absent
# (Debian 12's nodejs is the oldest node web/package.json's "engines" admits).
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# A node older than the page's tools need (web/package.json's "engines") is named here,
# not left to fail in the tests.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
node -e '
  const want = require(process.argv[1]).engines.node.replace(/^>=\s*/, "").split(".").map(Number);
  const have = process.versions.node.split(".").map(Number);
  const older = have.findIndex((v, i) => v !== want[i]);
  if (older >= 0 && have[older] < want[older]) {
    console.error(`setup: node ${process.versions.node} is older than the ${want.join(".")} the page\x27s tools need`);
    process.exit(1);
  }' "$here/web/package.json"

# Front-end packages of the page and its tests, installed into web/node_modules when
# missing or when package.json changed since the last install.
if [ -f "$here/web/package.json" ] && { [ ! -f "$here/web/node_modules/.package-lock.json" ] ||
     [ "$here/web/package.json" -nt "$here/web/node_modules/.package-lock.json" ]; }; then
  echo "setup: npm install in web/"
  (cd "$here/web" && npm install --no-audit --no-fund --silent)
  touch "$here/web/node_modules/.package-lock.json"
fi
exit 0
