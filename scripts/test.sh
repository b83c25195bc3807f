#!/usr/bin/env bash
# Installs, builds and runs every test (unit, integration, render, e2e).
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz_root="$PWD"
bash scripts/build.sh
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 300 "$@"

# OpenXR: when the project's shared tools sit beside the clone, build their headless runtime into
# build-xr-runtime/ and run the xr label against it; elsewhere a runtime named by XR_RUNTIME_JSON
# is used as it is. Without either the xr tests have reported themselves skipped above.
cd "$fuzz_root"
xr_tools="${VARQUEL_SHARED_DIR:-$fuzz_root/../shared}/tools/openxr-runtime"
if [ -d "$xr_tools" ] || [ -n "${XR_RUNTIME_JSON:-}" ]; then
  xr_t0=$(date +%s)
  if [ -d "$xr_tools" ]; then
    XR_RUNTIME_JSON=$(INSTALL_DEPS=0 bash "$xr_tools/build.sh" "$fuzz_root/build-xr-runtime" | tail -n 1)
  fi
  # Under a virtual X server when there is one, so the windowed (GLX) path runs too.
  xr_x=(); if command -v xvfb-run >/dev/null; then xr_x=(xvfb-run -a -s "-screen 0 1280x800x24"); fi
  (cd build && XR_RUNTIME_JSON="$XR_RUNTIME_JSON" "${xr_x[@]}" ctest -L xr --output-on-failure --timeout 300)
  echo "test: OpenXR runtime and xr tests: $(($(date +%s) - xr_t0)) s"
fi

# ThreadSanitizer: the audio library and its concurrency test in a small second tree.
cd "$fuzz_root"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARQUEL_SANITIZE=thread \
  -DVARQUEL_ONLY="platform/core;platform/math;platform/audio" -DVARQUEL_TESTS_ONLY=platform/audio >/dev/null
cmake --build build-tsan --target test_platform_audio_concurrency
(cd build-tsan && ctest -L tsan --output-on-failure --timeout 300)

# Fuzz targets: a clang + libFuzzer build of only the parsers' folders in build-fuzz, each target
# run for a few seconds over its seeds. VARQUEL_FUZZ=0 skips it.
if [ "${VARQUEL_FUZZ:-1}" != 0 ]; then
  cd "$fuzz_root"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARQUEL_WERROR=ON \
    -DVARQUEL_FUZZ=ON -DVARQUEL_BUILD_TESTS=OFF \
    -DVARQUEL_ONLY="platform/core;platform/math;platform/scene;platform/audio;platform/xr;platform/vrm;persistence;pose;messages" >/dev/null
  cmake --build build-fuzz
  (cd build-fuzz && ctest -L fuzz --output-on-failure -j"$(nproc)")
fi
