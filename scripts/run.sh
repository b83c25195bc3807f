#!/usr/bin/env bash
# Installs, builds and runs the main job: the client on this machine (a window when there is a
# display, headless otherwise). Extra arguments go to the client, e.g. --quit-after=10.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
exec ./build/bin/varquel "$@"
