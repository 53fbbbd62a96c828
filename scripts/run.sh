#!/usr/bin/env bash
# Installs what is missing, builds Voxtrell, gets and builds the speech engine when none is found,
# and starts the window.
#   VOXTRELL_ENGINE_REPO, VOXTRELL_ENGINE_REF   the whisper.cpp repository and release to build
#   VOXTRELL_ENGINE_FETCH_SECONDS               time limit of that download (default 1200)
#   VOXTRELL_RUN_BUILT=DIR                      start DIR/voxtrell as it is: install and build nothing
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# The whisper.cpp release that a machine without an engine gets.
engine_repo=${VOXTRELL_ENGINE_REPO:-https://github.com/ggml-org/whisper.cpp}
engine_ref=${VOXTRELL_ENGINE_REF:-v1.9.3}
fetch_limit=${VOXTRELL_ENGINE_FETCH_SECONDS:-1200}
# A CUDA build on a slow laptop takes about an hour; a build still going after three has hung.
build_limit=10800
[[ $fetch_limit =~ ^[1-9][0-9]{0,5}$ ]] || {
  echo "run.sh: VOXTRELL_ENGINE_FETCH_SECONDS must be a whole number of seconds, not '$fetch_limit'" >&2
  exit 2
}

if [[ -n ${VOXTRELL_RUN_BUILT:-} ]]; then
  build=$VOXTRELL_RUN_BUILT
else
  build=$root/build
  "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVOXTRELL_BUILD_GUI=ON -DVOXTRELL_BUILD_TESTS=OFF -DVOXTRELL_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target voxtrell voxtrell-invoke
fi
voxtrell=$build/voxtrell

say() { printf 'Engine: %s\n' "$*"; }
duration() { (($1 >= 60)) && printf '%d min %d s' $(($1 / 60)) $(($1 % 60)) || printf '%d s' "$1"; }

# Runs one step: "Engine: TITLE … TIME" on one line, with the output of LIMIT-limited COMMAND in the
# log. Lines "== SUBSTEP" of the output are steps of their own (build-engine.sh's builds), lines
# "build-engine.sh: TEXT" are shown after the step they came in. The command runs in a process
# group of its own (timeout's), so Ctrl-C reaches this script alone, which ends the command's
# whole group and then the script: a step is never left running behind the user's back.
#   step TITLE LIMIT COMMAND...
# A sub-step that build-engine.sh says failed ("the CUDA build failed") ends "failed after" and
# leaves its last lines in failed_parts, while the step itself goes on.
failed_parts=()
step() {
  local title=$1 limit=$2 line note fd child status=0 t0=$SECONDS sub_failed="" sub_from=1
  shift 2
  local -a notes=()
  [[ -n $title ]] && printf 'Engine: %s … ' "$title"
  exec {fd}< <(exec timeout -k 10 "$limit" "$@" </dev/null 2>&1)
  child=$!
  stopped=""
  trap 'stopped=1; kill -TERM "$child" 2>/dev/null || true' INT TERM
  while [[ -z $stopped ]] && IFS= read -r -u "$fd" line; do
    printf '%s\n' "$line" >>"$log"
    case $line in
      "== "*)
        [[ -n $title ]] && printf '%s%s\n' "${sub_failed:+failed after }" "$(duration $((SECONDS - t0)))"
        for note in "${notes[@]}"; do say "$note"; done
        notes=() sub_failed=""
        title=${line#== } t0=$SECONDS sub_from=$(wc -l <"$log")
        printf 'Engine: %s … ' "$title"
        ;;
      "build-engine.sh: the "*" build failed"*)
        sub_failed=1
        failed_parts+=("$(tail -n +"$sub_from" "$log" | tail -n 15)")
        notes+=("${line#build-engine.sh: }")
        ;;
      "build-engine.sh: "*) notes+=("${line#build-engine.sh: }") ;;
    esac
  done
  exec {fd}<&-
  wait "$child" 2>/dev/null || status=$?
  while kill -0 "$child" 2>/dev/null; do
    status=0
    wait "$child" 2>/dev/null || status=$?
  done
  trap - INT TERM
  [[ -n $title ]] || printf 'Engine: build-engine.sh … '
  if [[ -n $stopped ]]; then
    printf 'stopped\n'
    return 130
  fi
  if ((status == 0)); then
    printf '%s%s\n' "${sub_failed:+failed after }" "$(duration $((SECONDS - t0)))"
  else
    printf 'failed after %s\n' "$(duration $((SECONDS - t0)))"
    ((status != 124)) || say "it took longer than its limit of $(duration "$limit") and was ended"
  fi
  for note in "${notes[@]}"; do say "$note"; done
  return "$status"
}

# Is an engine found? Only the program knows where it looks; on a question it cannot answer, the
# window starts as it is.
engine_found() {
  local out
  out=$(timeout 60 "$voxtrell" env 2>&1) || { say "\`voxtrell env\` failed: ${out##*$'\n'}"; return 2; }
  engines=$(grep -E '^[A-Za-z]+ engine +' <<<"$out") || { say "\`voxtrell env\` names no engine"; return 2; }
  tree=$(sed -n 's/^whisper\.cpp tree //p' <<<"$out")
  [[ -n $tree ]] || { say "\`voxtrell env\` names no whisper.cpp tree"; return 2; }
  grep -qv ' not found$' <<<"$engines"
}

no_engine() {
  say "$*"
  say "Starting the window without an engine: it transcribes once ./scripts/run.sh has built one."
}

# Clones into a hidden folder beside the tree and renames it when complete, so that a clone cut
# short never looks like a source tree.
fetch() {
  local part status=0
  # Left by a run that was killed outright: a live clone is never older than its limit.
  find "$home" -maxdepth 1 -name '.whisper.cpp.fetch-*' -mmin +$((fetch_limit / 60 + 1)) \
    -exec rm -rf -- {} + 2>/dev/null || true
  part=$(mktemp -d "$home/.whisper.cpp.fetch-XXXXXX") || { no_engine "$home cannot be written."; return 1; }
  # No password prompt (a repository that does not exist asks for one) and no transfer that
  # stalls for a minute.
  step "fetching whisper.cpp $engine_ref from $engine_repo" "$fetch_limit" \
    env GIT_TERMINAL_PROMPT=0 git -c http.lowSpeedLimit=1000 -c http.lowSpeedTime=60 -c advice.detachedHead=false \
    clone --quiet --depth 1 --branch="$engine_ref" -- "$engine_repo" "$part/whisper.cpp" || status=$?
  if ((status == 0)) && ! mv -T -- "$part/whisper.cpp" "$tree" 2>>"$log"; then
    say "$tree appeared meanwhile; it is used as it is"
  fi
  rm -rf -- "$part"
  if ((status == 130)); then
    say "stopped; nothing was kept. ./scripts/run.sh starts the download again."
    exit 130
  fi
  if ((status != 0)); then
    local why
    why=$(sed -n 's/^fatal: //p' "$log" | head -n 1)
    [[ -n $why ]] || why=$(grep -v '^$' "$log" | tail -n 1)
    no_engine "could not get whisper.cpp${why:+: $why}." \
      "Check the network and run ./scripts/run.sh again, or put a whisper.cpp source tree at $tree" \
      "(see \"Getting the engine\" in README.md)."
    return 1
  fi
}

engine_setup() {
  local found=0
  engine_found || found=$?
  ((found == 1)) || return 0
  tree=$(realpath -m -- "$tree")
  home=${tree%/*}
  log=$home/engine-setup.log
  local t0=$SECONDS
  if ! mkdir -p -- "$home" 2>/dev/null || ! : 2>/dev/null >"$log"; then
    no_engine "none found, and $home cannot be written."
    return 0
  fi
  rmdir -- "$tree" 2>/dev/null || true # an empty folder holds nothing to keep
  if [[ -e $tree || -L $tree ]]; then
    if [[ ! -f $tree/CMakeLists.txt ]]; then
      no_engine "none found, and $tree holds no whisper.cpp source (no CMakeLists.txt), so it is left as it is." \
        "Move it aside and run ./scripts/run.sh again."
      return 0
    fi
    say "none found; building the whisper.cpp source in $tree (output in $log)"
  else
    say "none found; getting whisper.cpp $engine_ref into $tree and building it (output in $log)"
    fetch || return 0
  fi
  local status=0
  step "" "$build_limit" env VOXTRELL_HOME="$home" "$root/scripts/build-engine.sh" "$tree" || status=$?
  if ((status == 130)); then
    say "stopped. ./scripts/run.sh goes on building the source in $tree."
    exit 130
  fi
  # A GPU build that fails after the CPU one still leaves an engine to transcribe with.
  if ((status == 0 && ${#failed_parts[@]} > 0)); then
    local part
    for part in "${failed_parts[@]}"; do sed 's/^/  | /' <<<"$part"; done
    say "the build failed in part; its whole output is in $log. The window uses the engine that was" \
      "built; once the cause is fixed, ./scripts/build-engine.sh $tree builds the rest."
  fi
  if ((status != 0)); then
    tail -n 15 "$log" | sed 's/^/  | /'
    if engine_found; then
      say "the build failed in part; its whole output is in $log. The window uses the engine that was" \
        "built; once the cause is fixed, ./scripts/build-engine.sh $tree builds the rest."
      return 0
    fi
    no_engine "the build failed; its whole output is in $log. Often a package is missing" \
      "(sudo apt install cmake build-essential). Fix the cause and run ./scripts/run.sh again:" \
      "it builds the source in $tree as it is (remove that folder to download it again)."
    return 0
  fi
  found=0
  engine_found || found=$?
  if ((found != 0)); then
    no_engine "built, but \`voxtrell env\` does not find it; its output is in $log."
    return 0
  fi
  say "ready after $(duration $((SECONDS - t0))). The window offers a model to download when none is installed."
}

engine_setup
exec "$voxtrell"
