#!/usr/bin/env bash
# The browser tests' set-up: (re)builds build-web/ with scripts/web.sh, or skips (77) without emcc.
set -uo pipefail
src=$1
if ! command -v emcmake >/dev/null; then
  echo "SKIPPED: emcc is not installed (Debian package emscripten; bash scripts/setup.sh installs it)"
  exit 77
fi
exec bash "$src/scripts/web.sh"
