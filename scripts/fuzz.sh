#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang, ASan and UBSan, and runs them: one target or
# all, each for SECONDS (default 25), starting from the seeds in fuzz/corpus/<target>/.
#   scripts/fuzz.sh [TARGET|all] [SECONDS]
# The build and what the fuzzer finds are kept in $VOXTRELL_FUZZ_BUILD_DIR (default build-fuzz/):
# corpus/<target>/ grows from run to run, and an input that fails is written to
# artifacts/<target>-crash-… (run `build-fuzz/fuzz/fuzz_<target> FILE` to see it again).
# Fails when a target finds a fault.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${VOXTRELL_FUZZ_BUILD_DIR:-$root/build-fuzz}"
which="${1:-all}"
seconds="${2:-25}"
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz.sh: SECONDS must be a positive whole number" >&2; exit 2; }
# libstdc++ 12's std::expected needs clang 19's concepts; Debian 12 ships it as clang-19.
cxx=$(command -v clang++-19 || true)
if [[ -z "$cxx" ]] || ! ls /usr/lib/llvm-19/lib/clang/19/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "fuzz.sh: clang-19 and libclang-rt-19-dev are missing (scripts/install-deps.sh --test installs them)" >&2
  exit 1
fi
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# Warnings are GCC's business (the other builds make them errors); clang's own would only stop this one.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOXTRELL_WERROR=OFF -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_COMPILER="${cxx%++-19}-19" -DVOXTRELL_BUILD_FUZZ=ON -DVOXTRELL_SANITIZE=address,undefined \
  -DVOXTRELL_BUILD_TESTS=OFF -DVOXTRELL_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
mapfile -t all < <(cd "$root/fuzz/corpus" && ls)
if [[ "$which" == all ]]; then
  targets=("${all[@]}")
elif [[ -d "$root/fuzz/corpus/$which" ]]; then
  targets=("$which")
else
  echo "fuzz.sh: no target $which (there are: ${all[*]})" >&2
  exit 2
fi
cmake --build "$build" -j"${VOXTRELL_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"

# Reports name functions and lines only with a symbolizer (clang-19 brings none; Debian's llvm does).
if sym=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer); then export ASAN_SYMBOLIZER_PATH="$sym"; fi
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
status=0
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/artifacts"
  echo "== fuzz_$t for ${seconds}s"
  # New inputs go to the first folder (the build's), the seeds in the repository are only read.
  # -timeout: one input that takes longer is a fault (a hang), not a slow machine's bad luck.
  if ! "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$t-" "$build/corpus/$t" "$root/fuzz/corpus/$t" >"$build/fuzz_$t.log" 2>&1; then
    echo "fuzz_$t found a fault:" >&2
    grep -v '^#[0-9]' "$build/fuzz_$t.log" | tail -n 60 >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^Done' "$build/fuzz_$t.log" || true
  fi
done
exit "$status"
