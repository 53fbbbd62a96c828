#!/bin/sh
# Regenerates docs/screenshot.png and docs/screenshot-dark.png (a desktop that prefers dark): the
# real window on a private X server after a run of three files (engine and nvidia-smi stand-ins,
# real ffmpeg and espeak-ng speech).
# Usage: scripts/screenshot.sh [BUILD_DIR]   (default: build)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cmake -S "$root" -B "$build" >/dev/null
make -C "$build" -j2 window_screenshot
"$build/tests/window/window_screenshot" "$root/docs/screenshot.png"
"$build/tests/window/window_screenshot" --dark "$root/docs/screenshot-dark.png"
