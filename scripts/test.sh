#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and runs every test
# (backend, page in headless Chromium, the real window under Xvfb), then the safety nets: the
# backend suite under ASan+UBSan, its threaded parts under TSan, each fuzz target for a short
# while, and the Windows build's backend tests under Wine. VOXTRELL_WITH_SANITIZERS=0,
# VOXTRELL_WITH_FUZZ=0 and VOXTRELL_WITH_WINDOWS=0 leave those parts out; VOXTRELL_FUZZ_SECONDS
# sets the time of each fuzz target (default 20); VOXTRELL_JOBS caps parallel jobs (default: every
# processor). The time each part took is printed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${VOXTRELL_TEST_BUILD_DIR:-$root/build-test}"
jobs="${VOXTRELL_JOBS:-$(nproc)}"
timings=()
status=0
# Runs one part, notes how long it took and whether it failed, and goes on either way, so that
# one run shows every part. (-e does not reach inside a part: each step says `|| return`.)
part() {
  local name=$1 started=$SECONDS rc=0
  shift
  echo "==== $name"
  "$@" || rc=$?
  timings+=("$(printf '%-28s %4d s%s' "$name" $((SECONDS - started)) "$( ((rc == 0)) || echo "  FAILED ($rc)")")")
  ((rc == 0)) || status=1
}

deps() {
  "$root/scripts/install-deps.sh" --test || return
  if [[ -f "$root/tests/page/package-lock.json" ]]; then
    if [[ ! -d "$root/tests/page/node_modules" || "$root/tests/page/package-lock.json" -nt "$root/tests/page/node_modules" ]]; then
      (cd "$root/tests/page" && npm ci --no-audit --no-fund --loglevel=error && touch node_modules) || return
    fi
  fi
}

linux() {
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOXTRELL_WERROR=ON >/dev/null || return
  cmake --build "$build" -j"$jobs" || return
  # One X server and one session bus for the whole run: the window tests need both.
  (cd "$build" && xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
    "$root/scripts/ctest-second-chance.sh" "$jobs" window "$@")
}

# The backend under a sanitizer, in its own build folder beside the others: no window, no
# benches. Any report ends the program that made it (see VOXTRELL_SANITIZE in CMakeLists.txt) and
# is written to <kind>/reports/, so that one from a child whose output a test discards (the
# engine stand-in, voxtrell-invoke) fails the part too.
sanitized() {
  local kind=$1 sanitize=$2 only=$3 rc=0
  local reports="$build/$kind/reports"
  cmake -S "$root" -B "$build/$kind" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOXTRELL_WERROR=ON \
    -DVOXTRELL_SANITIZE="$sanitize" -DVOXTRELL_BUILD_GUI=OFF -DVOXTRELL_BUILD_BENCH=OFF >/dev/null || return
  cmake --build "$build/$kind" -j"$jobs" --target voxtrell_tests || return
  rm -rf "$reports" && mkdir -p "$reports" || return
  (cd "$build/$kind" && ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$reports/asan" \
    UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$reports/ubsan" TSAN_OPTIONS="$TSAN_OPTIONS:log_path=$reports/tsan" \
    ctest --output-on-failure -j"$jobs" -L '^backend$' -R "$only") || rc=$?
  if compgen -G "$reports/*" >/dev/null; then
    echo "==== $kind reports (all in $reports)" >&2
    tail -n +1 "$reports"/* | head -n 300 >&2
    rc=1
  fi
  return "$rc"
}
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# The parts of the backend where threads meet: the dispatcher, its task groups and the bridge's
# queue, the engine run (its pipes, file events and cancel), the batch, downloads, child processes
# and the media server. A suite's name may carry its table's prefix ("Cases/"). Of the task
# groups only joining: how soon an ended thread can be reaped is a matter of timing there, where
# a thread takes far longer to end.
threaded='^TaskGroup\.JoinAll|^([A-Za-z]+/)?(Dispatcher|DispatchTable|BridgeCore|EngineRun|EngineTask|EngineFailures|EngineFormats|EngineLibraryPathRun|CancelBatch|TranscribeBatch|TranscribeTask|OneEngineProcess|ModelDownload|InvokeDownloads|InvokeEndToEnd|MediaServerTest|Process)\.'

part "packages" deps
# Style of the lines changed since the base (scripts/lint.sh says which).
part "format" "$root/scripts/lint.sh"
# The page scripts' JSDoc types (each file is `// @ts-check`); an error fails the run. The page's
# contract.js is generated as the build does, where the type check finds it beside src/.
page_types() {
  cmake -DIN="$root/backend/core/contract.hpp" -DOUT="$root/tests/page/.generated/contract.js" \
    -P "$root/cmake/contract_js.cmake" &&
    "$root/tests/page/node_modules/.bin/tsc" -p "$root/tests/page/tsconfig.json"
}
part "page types" page_types
part "linux build and tests" linux "$@"
if [[ "${VOXTRELL_WITH_SANITIZERS:-1}" != 0 ]]; then
  part "asan+ubsan backend" sanitized asan address,undefined '.'
  part "tsan threaded parts" sanitized tsan thread "$threaded"
fi
if [[ "${VOXTRELL_WITH_FUZZ:-1}" != 0 ]]; then
  part "fuzzing" env VOXTRELL_FUZZ_BUILD_DIR="$build/fuzz" "$root/scripts/fuzz.sh" all "${VOXTRELL_FUZZ_SECONDS:-20}"
fi
# The Windows build and its backend tests under Wine. Its own build directory beside this one,
# nothing kept between runs but what the build directory keeps.
if [[ "${VOXTRELL_WITH_WINDOWS:-1}" != 0 ]]; then
  part "windows build and tests" env VOXTRELL_WINDOWS_BUILD_DIR="${VOXTRELL_WINDOWS_BUILD_DIR:-$build-windows}" \
    "$root/scripts/build-windows.sh" --test
fi
echo "==== time per part"
printf '%s\n' "${timings[@]}"
exit "$status"
