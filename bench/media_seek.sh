#!/usr/bin/env bash
# Seeking in a two-hour MP3 through the media server in the real window: the seek near the end
# against the first seek into the same file (near its start) in the same view, as the window test
# MediaPlayback.ALongFileSeeksNearItsEnd measures them, over RUNS fresh windows.
#   bench/media_seek.sh BUILD_DIR [RUNS=3]   (needs what the window tests need, and pulseaudio)
set -euo pipefail
build=${1:?usage: bench/media_seek.sh BUILD_DIR [RUNS]}
runs=${2:-3}
tests="$build/tests/window/voxtrell_window_tests"
[[ -x "$tests" ]] || { echo "no $tests: build the window tests first"; exit 2; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for ((i = 0; i < runs; i++)); do
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
    "$tests" --gtest_filter='MediaPlayback.ALongFileSeeksNearItsEnd' | grep '^voxtrell-bench: seek' >>"$out" || true
done
python3 - "$out" <<'PY'
import statistics, sys
pairs = []
for line in open(sys.argv[1]):
    f = line.split()
    near, far = float(f[2]), float(f[4])
    pairs.append((near, far))
if not pairs:
    sys.exit("no run reported a seek")
def show(name, values):
    print(f"{name:34s} min {min(values):8.1f}  median {statistics.median(values):8.1f}  max {max(values):8.1f}")
show("seek near the end (ms)", [p[1] for p in pairs])
show("first seek, near the start (ms)", [p[0] for p in pairs])
ratios = [p[1] / p[0] if p[0] > 0 else float("inf") for p in pairs]
print(f"{'end / start':34s} min {min(ratios):8.2f}  median {statistics.median(ratios):8.2f}  max {max(ratios):8.2f}")
PY
