#!/usr/bin/env bash
# Builds the browser build into build-web/ with Emscripten (the native build in build/ is
# untouched): the program and its page land in build-web/web/.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v emcmake >/dev/null; then
  echo "web.sh: emcmake not found (Debian package emscripten; bash scripts/setup.sh installs it)" >&2
  exit 1
fi
# Debian's emscripten needs its node modules on the path at -O2, and keeps its system cache.
export NODE_PATH=/usr/share/nodejs
emcmake cmake -S . -B build-web -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARQUEL_BUILD_TESTS=OFF \
  -DVARQUEL_BUILD_BENCH=OFF -DVARQUEL_ONLY="platform/core;platform/math;platform/scene;platform/render;platform/net;platform/vrm;platform/ik;persistence;pose;transport;messages;control;avatar;web" \
  >/dev/null
cmake --build build-web -- varquel_web varquel_web_page
echo "web.sh: build-web/web/index.html"
