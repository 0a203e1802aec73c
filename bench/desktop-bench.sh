#!/usr/bin/env bash
# Builds a desktop benchmark optimised (build-release/) and runs it on a private Xvfb display with a fresh HOME:
# the cold start and idle memory, or with `flood [lines]` a session's output flood through the three windows.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export VELMORA_BUILD_DIR="${VELMORA_BUILD_DIR:-$root/build-release}"
export VELMORA_BUILD_TYPE=Release
bench=velmora_desktop_bench
if [ "${1:-}" = "flood" ]; then
  shift
  bench=velmora_desktop_flood_bench
fi
"$root/scripts/build" --target "$bench"
VELMORA_HOOK_PORT=0 exec "$root/scripts/with-display" "$VELMORA_BUILD_DIR/bench/$bench" "$@"
