#!/usr/bin/env bash
# A corpus split over 3 shards run side by side by GNU parallel, as docs/cluster.md shows over
# ssh (here on this machine): every input gets exactly one set of transcripts, and a re-run with
# --skip-existing transcribes nothing.
#   parallel_test.sh VOXTRELL FAKES_DIR
set -euo pipefail
voxtrell=$1 fakes=$2
for tool in parallel ffmpeg python3; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is missing (scripts/install-deps.sh --test installs it)"; exit 77; }
done
source "$(dirname "$0")/corpus.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage_corpus "$work" "$fakes"

timeout 300 parallel --will-cite -q --halt now,fail=1 -j3 \
  "$voxtrell" transcribe --model base.en --format txt,srt --shard {}/3 "$work/corpus" ::: 1 2 3
check_outputs "$work" txt srt

# A second pass over the same shards finds everything current.
timeout 300 parallel --will-cite -q -j3 \
  "$voxtrell" transcribe --model base.en --format txt,srt --skip-existing --shard {}/3 "$work/corpus" ::: 1 2 3 \
  >"$work/rerun.out"
grep -q "0 done, 0 failed, [0-9]* skipped" "$work/rerun.out" || { cat "$work/rerun.out"; echo "FAILED: re-run did work"; exit 1; }
check_outputs "$work" txt srt
