#!/usr/bin/env bash
# Installs the packages (when missing) and builds everything into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
extra=()
if [ "${CI:-}" = "true" ]; then extra+=(-DVARQUEL_WERROR=ON -DVARQUEL_DEBUG_INFO=OFF); fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
cmake --build build
