#!/usr/bin/env bash
# scripts/run.sh on a machine without an engine: it clones the engine's repository (here a local
# one made from the stand-in source, tagged) into $VOXTRELL_HOME/whisper.cpp and builds it where
# `voxtrell env` finds it; a tree already there is built as it is; a repository that cannot be
# reached, a download that passes its limit and a build that fails each say why and still start
# the window (under its own Xvfb, closed by the test); Ctrl-C during the download stops it, keeps
# nothing and starts no window.
#   run_engine_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
for tool in git cc cmake xvfb-run dbus-run-session python3 timeout xdotool; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: no $tool"; exit 77; }
done
if [[ -z ${RUN_ENGINE_TEST_INSIDE:-} ]]; then
  RUN_ENGINE_TEST_INSIDE=1 exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$0" "$@"
fi
work=$(mktemp -d)
server=""
cleanup() {
  [[ -z $server ]] || kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
unset VOXTRELL_ENGINE_REPO VOXTRELL_ENGINE_REF VOXTRELL_ENGINE_FETCH_SECONDS VOXTRELL_HOME

# The engine's repository: the stand-in source tagged v0.1, and a tag whose build fails.
repo=$work/repo
in_repo() { git -C "$repo" -c user.name=test -c user.email=test@localhost "$@"; }
mkdir -p "$repo"
cp "$src/tests/engine/stand-in-source/"* "$repo/"
in_repo init -q && in_repo add -A && in_repo commit -qm stand-in && in_repo tag v0.1
echo 'if(GGML_CUDA)
  message(FATAL_ERROR "this release has no CUDA build")
endif()' >>"$repo/CMakeLists.txt"
in_repo commit -qam "no CUDA" && in_repo tag no-cuda
echo '#error this release does not build' >>"$repo/main.c"
in_repo commit -qam broken && in_repo tag broken

# A git server that accepts and never answers.
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
held = []
while True:
    c, _ = s.accept(); held.append(c); open(sys.argv[2], "a").write("connected\n")
' "$work/port" "$work/connections" &
server=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
silent="git://127.0.0.1:$(cat "$work/port")/whisper.cpp"

# start CASE [VAR=VALUE...]: runs run.sh in the background with the case's home and variables.
start() {
  local dir=$work/$1
  shift
  mkdir -p "$dir"
  env HOME="$dir" VOXTRELL_HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" \
    VOXTRELL_RUN_BUILT="$build" "$@" "$src/scripts/run.sh" >"$dir/out" 2>"$dir/err" &
  pid=$!
}

# finish CASE: waits for the window to be shown, closes it, and fails unless it came. run.sh ends
# by exec-ing the program, so the window is the one with run.sh's process id.
shown() { xdotool search --onlyvisible --pid "$pid" >/dev/null 2>&1; }
finish() {
  local dir=$work/$1
  for _ in $(seq 1200); do
    shown && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  shown || { cat "$dir/out" "$dir/err"; fail "$1: no window"; }
  kill -TERM "$pid"
  wait "$pid" || true
  ! ls -d "$dir/home/".whisper.cpp.fetch-* 2>/dev/null || fail "$1: a partial clone was left"
}

# expect CASE EXTENDED-REGEX...: each is a line of run.sh's output.
expect() {
  local case=$1 re
  shift
  for re in "$@"; do
    grep -Eq -- "$re" "$work/$case/out" || { cat "$work/$case/out"; fail "$case: no line like '$re'"; }
  done
}

finds_engine() {
  env HOME="$work/$1" VOXTRELL_HOME="$work/$1/home" XDG_DATA_HOME="$work/$1/data" "$build/voxtrell" env >"$work/$1/env"
  grep -q "^CPU engine  *$work/$1/home/whisper.cpp/build-cpu/bin/whisper-cli\$" "$work/$1/env" ||
    { cat "$work/$1/env"; fail "$1: voxtrell env does not find the engine"; }
}

time_re='… ([0-9]+ min )?[0-9]+ s$'

# Cloned and built. A partial clone older than the download's limit was left by a killed run and
# goes; a younger one may belong to a run in progress and stays.
mkdir -p "$work/fetched/home/.whisper.cpp.fetch-old" "$work/fetched/home/.whisper.cpp.fetch-young"
touch -d '1 hour ago' "$work/fetched/home/.whisper.cpp.fetch-old"
start fetched VOXTRELL_ENGINE_REPO="file://$repo" VOXTRELL_ENGINE_REF=v0.1 VOXTRELL_ENGINE_FETCH_SECONDS=600
for _ in $(seq 600); do [[ -e $work/fetched/home/.whisper.cpp.fetch-old ]] || break; sleep 0.1; done
[[ -d $work/fetched/home/.whisper.cpp.fetch-young ]] || fail "fetched: a young partial clone was removed"
rmdir "$work/fetched/home/.whisper.cpp.fetch-young"
finish fetched
expect fetched "^Engine: none found; getting whisper.cpp v0.1 into $work/fetched/home/whisper.cpp" \
  "^Engine: fetching whisper.cpp v0.1 from file://$repo $time_re" \
  "^Engine: whisper-cli into $work/fetched/home/whisper.cpp/build-cpu $time_re" \
  "^Engine: ready after "
[[ -d $work/fetched/home/whisper.cpp/.git ]] || fail "fetched: the tree is not the clone"
[[ ! -e $work/fetched/home/.whisper.cpp.fetch-old ]] || fail "fetched: an old partial clone was left"
finds_engine fetched
# Found now: the next start goes straight to the window.
start fetched VOXTRELL_ENGINE_REPO="file://$work/nothing"
finish fetched
[[ ! -s $work/fetched/out ]] || { cat "$work/fetched/out"; fail "fetched: a found engine set up again"; }

# A source tree already there is built as it is, without a download.
mkdir -p "$work/present/home/whisper.cpp"
cp "$src/tests/engine/stand-in-source/"* "$work/present/home/whisper.cpp/"
echo mine >"$work/present/home/whisper.cpp/notes.txt"
start present VOXTRELL_ENGINE_REPO="file://$work/nothing"
finish present
expect present "^Engine: none found; building the whisper.cpp source in $work/present/home/whisper.cpp" "^Engine: ready after "
! grep -q fetching "$work/present/out" || fail "present: fetched over a tree"
grep -qx mine "$work/present/home/whisper.cpp/notes.txt" || fail "present: the tree was changed"
finds_engine present

# A folder there that is no source tree is left alone.
mkdir -p "$work/other/home/whisper.cpp/models"
echo weights >"$work/other/home/whisper.cpp/models/ggml-tiny.bin"
start other VOXTRELL_ENGINE_REPO="file://$repo" VOXTRELL_ENGINE_REF=v0.1
finish other
expect other "holds no whisper.cpp source \(no CMakeLists.txt\), so it is left as it is" "^Engine: Starting the window without an engine"
grep -qx weights "$work/other/home/whisper.cpp/models/ggml-tiny.bin" || fail "other: the folder was changed"
[[ ! -e $work/other/home/whisper.cpp/.git ]] || fail "other: cloned into a folder that was there"

# A repository that cannot be reached.
start unreachable VOXTRELL_ENGINE_REPO="file://$work/nothing"
finish unreachable
expect unreachable "^Engine: fetching whisper.cpp v[0-9.]+ from file://$work/nothing … failed after" \
  "^Engine: could not get whisper.cpp: .*$work/nothing" "Check the network and run ./scripts/run.sh again" \
  "^Engine: Starting the window without an engine"
[[ ! -e $work/unreachable/home/whisper.cpp ]] || fail "unreachable: a tree was left"

# A download that passes its limit.
start slow VOXTRELL_ENGINE_REPO="$silent" VOXTRELL_ENGINE_FETCH_SECONDS=2
finish slow
expect slow "^Engine: fetching .* failed after" "took longer than its limit of 2 s" "^Engine: Starting the window without an engine"
[[ ! -e $work/slow/home/whisper.cpp ]] || fail "slow: a tree was left"

# A build that fails: the source stays for another try.
start broken VOXTRELL_ENGINE_REPO="file://$repo" VOXTRELL_ENGINE_REF=broken
finish broken
expect broken "^Engine: whisper-cli into $work/broken/home/whisper.cpp/build-cpu … failed after" \
  "this release does not build" "^Engine: the build failed; its whole output is in $work/broken/home/engine-setup.log" \
  "^Engine: Starting the window without an engine"
[[ -f $work/broken/home/whisper.cpp/CMakeLists.txt ]] || fail "broken: the source was not kept"

# A GPU build that fails after the CPU build: the window uses the CPU engine.
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/nvcc"
chmod +x "$work/bin/nvcc"
start cpu-only PATH="$work/bin:$PATH" VOXTRELL_ENGINE_REPO="file://$repo" VOXTRELL_ENGINE_REF=no-cuda
finish cpu-only
expect cpu-only "^Engine: whisper-cli into $work/cpu-only/home/whisper.cpp/build-cpu $time_re" \
  "^Engine: whisper-cli into $work/cpu-only/home/whisper.cpp/build … failed after" "this release has no CUDA build" \
  "^Engine: the build failed in part; .* The window uses the engine that was built"
! grep -q "without an engine" "$work/cpu-only/out" || fail "cpu-only: the built engine was not offered"
finds_engine cpu-only

# Ctrl-C during the download: the whole process group hears it, as from a terminal. Job control
# gives run.sh a process group of its own and leaves SIGINT to it.
: >"$work/connections"
set -m
start stopped VOXTRELL_ENGINE_REPO="$silent"
set +m
for _ in $(seq 600); do [[ -s $work/connections ]] && break; sleep 0.1; done
[[ -s $work/connections ]] || { cat "$work/stopped/out"; fail "stopped: the download never began"; }
kill -INT -- "-$pid"
status=0
for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "stopped: run.sh goes on after Ctrl-C"
wait "$pid" || status=$?
((status == 130)) || { cat "$work/stopped/out"; fail "stopped: exit status $status, not 130"; }
expect stopped "^Engine: fetching .* stopped$" "^Engine: stopped; nothing was kept"
for _ in $(seq 100); do pgrep -f "$work/stopped" >/dev/null || break; sleep 0.1; done
! pgrep -af "$work/stopped" || fail "stopped: the download goes on after Ctrl-C"
! grep -q "voxtrell-bench" "$work/stopped/err" || fail "stopped: a window started after Ctrl-C"
left=$(find "$work/stopped/home" -mindepth 1 -maxdepth 1 ! -name engine-setup.log)
[[ -z $left ]] || fail "stopped: left $left"
echo "run.sh engine set-up OK"
