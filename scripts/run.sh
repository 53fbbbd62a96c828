#!/usr/bin/env bash
# Installs what is missing, builds Voxtrell and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DVOXTRELL_BUILD_GUI=ON -DVOXTRELL_BUILD_TESTS=OFF -DVOXTRELL_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target voxtrell voxtrell-invoke
exec "$root/build/voxtrell"
