#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, run and test. Safe to run again.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git clang-format-14
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libsdl2-dev libepoxy-dev libglm-dev libegl-mesa0 libgl1-mesa-dri libegl1 libgles2
  libtinygltf-dev libstb-dev libimgui-dev libfreetype-dev fonts-dejavu-core fonts-noto-core
  libdbus-1-dev libcurl4-openssl-dev libboost-dev nlohmann-json3-dev libssl-dev libargon2-dev libsqlite3-dev
  postgresql-15 libpq-dev nats-server libnats-dev
  libopus-dev libspeexdsp-dev libwebrtc-audio-processing-dev
  libgstreamer1.0-dev libgstreamer-plugins-bad1.0-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-nice libnice-dev
  libmpv-dev libavutil-dev ffmpeg
  libopenxr-dev libopenxr-loader1 libegl-dev libgl-dev libx11-dev
  clang libclang-rt-14-dev
  xvfb xdotool
  emscripten chromium
  iproute2 nftables vde2
)

# The headless OpenXR runtime that scripts/test.sh builds when the project's shared tools sit beside
# the clone (VARQUEL_SHARED_DIR overrides where), and what its windowed test runs under beside the
# X server (xvfb, which the windowed client's tests and benchmark also use, is in the list above).
XR_RUNTIME_PACKAGES=(
  xauth
  g++ python3 xz-utils libeigen3-dev libvulkan-dev glslang-tools mesa-vulkan-drivers
  libgl-dev libegl-dev libgles-dev libx11-dev libx11-xcb-dev libxcb-randr0-dev libxrandr-dev
  libwayland-dev wayland-protocols libdrm-dev libbsd-dev libudev-dev libhidapi-dev libcjson-dev zlib1g-dev
)
shared_dir=${VARQUEL_SHARED_DIR:-"$(cd "$(dirname "$0")/.." && pwd)/../shared"}
if [ -d "$shared_dir/tools/openxr-runtime" ]; then PACKAGES+=("${XR_RUNTIME_PACKAGES[@]}"); fi

# Node.js and npm for the browser tests' tools, from Debian unless the machine has its own: a Node.js
# from elsewhere carries npm and conflicts with Debian's npm package.
if ! command -v node >/dev/null; then PACKAGES+=(nodejs); fi
if ! command -v npm >/dev/null; then PACKAGES+=(npm); fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# The browser tests drive Chromium with playwright-core (npm), kept in tests/web/node_modules.
install_web_test_tools() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/web"
  if [ ! -d "$dir/node_modules/playwright-core" ] && command -v npm >/dev/null; then
    (cd "$dir" && npm install --no-audit --no-fund --silent) || echo "setup: npm install in tests/web failed"
  fi
}

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#PACKAGES[@]} packages present"
  install_web_test_tools
  exit 0
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
install_web_test_tools
