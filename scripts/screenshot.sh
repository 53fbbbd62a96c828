#!/bin/sh
# Regenerates docs/screenshot.png: the real window on a private X server after a run of three
# files (engine and nvidia-smi stand-ins, real ffmpeg and espeak-ng speech).
# Usage: scripts/screenshot.sh [BUILD_DIR]   (default: build)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cmake -S "$root" -B "$build" >/dev/null
make -C "$build" -j2 window_screenshot
"$build/tests/window/window_screenshot" "$root/docs/screenshot.png"
