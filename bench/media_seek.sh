#!/usr/bin/env bash
# Seeking in a two-hour MP3 through the media server in the real window, as the window test
# MediaPlayback.ALongFileSeeksNearItsEnd measures them over RUNS fresh windows: the editor's seek
# near the end (a click on a row's time) against its seek near the start, and against a bare media
# element's first seek near the end in the same view (which reads the file up to there).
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
    "$tests" --gtest_filter='MediaPlayback.ALongFileSeeksNearItsEnd' | grep '^voxtrell-bench: ' >>"$out" || true
done
python3 - "$out" <<'PY'
import statistics, sys
runs = []
for line in open(sys.argv[1]):
    f = line.split()
    runs.append({f[i].removesuffix("-ms"): float(f[i + 1]) for i in range(1, len(f) - 1, 2)})
if not runs:
    sys.exit("no run reported a seek")
def show(name, values, digits=1):
    fmt = lambda v: f"{v:8.{digits}f}"
    print(f"{name:42s} min {fmt(min(values))}  median {fmt(statistics.median(values))}  max {fmt(max(values))}")
show("editor, seek near the end (ms)", [r["editor-far"] for r in runs])
show("editor, seek near the start (ms)", [r["editor-near"] for r in runs])
show("bare element, first seek near the end (ms)", [r["bare-far"] for r in runs])
# A seek the backend serves from what it holds reports within a millisecond: ratios count from 1 ms.
ratio = lambda a, b: max(a, 1.0) / max(b, 1.0)
show("editor end / editor start", [ratio(r["editor-far"], r["editor-near"]) for r in runs], 3)
show("editor end / bare element end", [ratio(r["editor-far"], r["bare-far"]) for r in runs], 3)
PY
