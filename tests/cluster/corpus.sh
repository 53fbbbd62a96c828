# Shared by the cluster tests (sourced): a small corpus, an application home whose CPU engine is
# the whisper-cli stand-in, and the check that every input got exactly one set of transcripts.

# stage_corpus DIR FAKES_DIR: DIR/corpus (wav files and real mp3/ogg that ffmpeg converts),
# DIR/home (VOXTRELL_HOME), DIR/data; exports what voxtrell and the stand-in read.
stage_corpus() {
  local dir=$1 fakes=$2
  mkdir -p "$dir/corpus/more" "$dir/home/whisper.cpp/build-cpu/bin" "$dir/home/whisper.cpp/models" "$dir/data"
  ln -sf "$fakes/whisper-cli" "$dir/home/whisper.cpp/build-cpu/bin/whisper-cli"
  printf 'lmgg-stand-in-model' >"$dir/home/whisper.cpp/models/ggml-base.en.bin"
  local i
  for i in 01 02 03 04 05 06 07; do
    ffmpeg -nostdin -loglevel error -f lavfi -i "sine=frequency=440:duration=0.5" -ar 16000 -ac 1 "$dir/corpus/talk $i.wav"
  done
  ffmpeg -nostdin -loglevel error -f lavfi -i "sine=frequency=660:duration=0.5" "$dir/corpus/more/interview.mp3"
  ffmpeg -nostdin -loglevel error -f lavfi -i "sine=frequency=880:duration=0.5" "$dir/corpus/more/lecture.ogg"
  export VOXTRELL_HOME="$dir/home" XDG_DATA_HOME="$dir/data" HOME="$dir"
  export VOXTRELL_FAKE_ENGINE_LOG="$dir/engine.log"
  unset VOXTRELL_FAKE_ENGINE_SCRIPT DISPLAY WAYLAND_DISPLAY
}

# corpus_files DIR: the inputs, one per line.
corpus_files() { find "$1/corpus" -type f \( -name '*.wav' -o -name '*.mp3' -o -name '*.ogg' \) | sort; }

# check_outputs DIR FORMATS...: every input has each transcript once and was transcribed once.
check_outputs() {
  local dir=$1
  shift
  corpus_files "$dir" >"$dir/inputs.list"
  python3 - "$dir/engine.log" "$dir/inputs.list" "$@" <<'PY'
import json, os, re, sys
log, listing, formats = sys.argv[1], sys.argv[2], sys.argv[3:]
inputs = [l.rstrip("\n") for l in open(listing) if l.strip()]

def stem(base):
    # Without json asked, the engine writes into the batch's private folder as voxtrell_<i>_<stem>,
    # and the transcripts are moved beside the input from there.
    folder, name = os.path.split(base)
    private = re.fullmatch(r"voxtrell_\d+_(.*)", name)
    return private.group(1) if private and os.path.basename(folder).startswith("voxtrell-") else name

runs = {}
for line in open(log):
    argv = json.loads(line).get("argv", [])
    # One engine start may carry several files, each as -f WAV -of BASE.
    for i, a in enumerate(argv[:-1]):
        if a == "-of":
            runs[stem(argv[i + 1])] = runs.get(stem(argv[i + 1]), 0) + 1
bad = []
for path in inputs:
    base = os.path.splitext(path)[0]
    key = os.path.basename(base)
    if runs.get(key, 0) != 1:
        bad.append(f"{path}: transcribed {runs.get(key, 0)} times")
    for f in formats:
        if not os.path.isfile(f"{base}.{f}"):
            bad.append(f"{path}: no .{f}")
extra = set(runs) - {os.path.basename(os.path.splitext(p)[0]) for p in inputs}
bad += [f"{b}: transcribed but not in the corpus" for b in extra]
print("\n".join(bad) if bad else f"{len(inputs)} inputs, each transcribed once with {', '.join(formats)}")
sys.exit(1 if bad else 0)
PY
}
