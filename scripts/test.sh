#!/usr/bin/env bash
# Installs, builds and runs every test (unit, integration, render, e2e).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 300 "$@"

# ThreadSanitizer: the audio library and its concurrency test in a small second tree.
cd ..
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARQUEL_SANITIZE=thread \
  -DVARQUEL_ONLY="platform/core;platform/math;platform/audio" -DVARQUEL_TESTS_ONLY=platform/audio >/dev/null
cmake --build build-tsan --target test_platform_audio_concurrency
(cd build-tsan && ctest -L tsan --output-on-failure --timeout 300)
