#!/usr/bin/env bash
# Builds the desktop benchmark optimised (build-release/) and runs it on a private Xvfb display with a fresh HOME.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export VELMORA_BUILD_DIR="${VELMORA_BUILD_DIR:-$root/build-release}"
export VELMORA_BUILD_TYPE=Release
"$root/scripts/build" --target velmora_desktop_bench
VELMORA_HOOK_PORT=0 exec "$root/scripts/with-display" "$VELMORA_BUILD_DIR/bench/velmora_desktop_bench"
