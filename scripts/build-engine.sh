#!/usr/bin/env bash
# Builds whisper.cpp's whisper-cli from a source tree you have into the place Voxtrell looks:
#   $VOXTRELL_HOME/whisper.cpp/build-cpu/bin/whisper-cli   (always, CPU only)
#   $VOXTRELL_HOME/whisper.cpp/build/bin/whisper-cli       (when CUDA's nvcc is found)
#   $VOXTRELL_HOME/whisper.cpp/build-vulkan/bin/whisper-cli (when glslc and the Vulkan headers are found)
# VOXTRELL_HOME defaults to ~/Voxtrell.
#   scripts/build-engine.sh [--cpu-only | --no-cuda] [WHISPER_CPP_SOURCE_DIR]
# WHISPER_CPP_SOURCE_DIR defaults to $VOXTRELL_HOME/whisper.cpp. Nothing is downloaded: get the
# source first, e.g. `git clone https://github.com/ggml-org/whisper.cpp ~/Voxtrell/whisper.cpp`.
set -euo pipefail
cpu_only=0
no_cuda=0
case "${1:-}" in
  -h|--help) sed -n '2,9s/^# \{0,1\}//p' "$0"; exit 0 ;;
  --cpu-only) cpu_only=1; shift ;;
  --no-cuda) no_cuda=1; shift ;;  # a package's engines: CUDA's runtime is not the package's to ship
esac
home="${VOXTRELL_HOME:-$HOME/Voxtrell}"
tree="$home/whisper.cpp"
src=$(realpath -m "${1:-$tree}")
if [[ ! -f "$src/CMakeLists.txt" ]]; then
  echo "build-engine.sh: $src is not a whisper.cpp source tree (no CMakeLists.txt)." >&2
  echo "Get the source first, for example: git clone https://github.com/ggml-org/whisper.cpp \"$tree\"" >&2
  exit 2
fi
command -v cmake >/dev/null || { echo "build-engine.sh: cmake is missing (apt-get install cmake build-essential)" >&2; exit 1; }
mkdir -p "$tree"
jobs=$(nproc 2>/dev/null || echo 2)

# run.sh shows each "== " line as a step with its time and each "build-engine.sh: " line as a note.
# build DIR [CMAKE OPTIONS...]; fails (without ending the script) when any step fails.
build() {
  local dir=$1
  shift
  echo "== whisper-cli into $dir"
  cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
        -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_EXAMPLES=ON -DFETCHCONTENT_FULLY_DISCONNECTED=ON "$@" || return 1
  cmake --build "$dir" --config Release -j"$jobs" --target whisper-cli || return 1
  [[ -x "$dir/bin/whisper-cli" ]] || { echo "build-engine.sh: no $dir/bin/whisper-cli after the build" >&2; return 1; }
}
# A GPU build is extra: when it fails, the CPU build still transcribes, so the script goes on.
# optional_build NAME DIR [CMAKE OPTIONS...]
optional_build() {
  local name=$1
  shift
  if ! build "$@"; then
    echo "build-engine.sh: the $name build failed; the CPU build transcribes without it"
  fi
}

build "$tree/build-cpu" -DGGML_CUDA=OFF || exit 1
nvcc=""
if ((!cpu_only && !no_cuda)); then
  nvcc=$(command -v nvcc || ls -d /usr/local/cuda*/bin/nvcc 2>/dev/null | sort -V | tail -n1 || true)
fi
if [[ -n "$nvcc" ]]; then
  # ggml compiles for the GPUs it sees; with none in this machine (a build host, a laptop whose
  # card is off) that is an error, so it gets ggml's own list that runs on every supported card.
  # Said either way, as a configured build directory keeps what it was told before.
  cuda_arch=(-DGGML_NATIVE=ON)
  if ! timeout 5 nvidia-smi -L 2>/dev/null | grep -q '^GPU'; then
    echo "build-engine.sh: no NVIDIA GPU answers here: the CUDA build is for every card ggml supports"
    cuda_arch=(-DGGML_NATIVE=OFF)
  fi
  optional_build CUDA "$tree/build" -DGGML_CUDA=ON -DCMAKE_CUDA_COMPILER="$nvcc" "${cuda_arch[@]}"
else
  ((cpu_only || no_cuda)) || echo "build-engine.sh: no nvcc found: no CUDA build (install the CUDA toolkit for one in $tree/build)"
fi
# ggml's Vulkan code compiles its shaders with glslc and includes the Vulkan and SPIR-V headers;
# without them its configure step fails, so the build is only tried when all are there.
vulkan_missing=()
if ((!cpu_only)); then
  command -v glslc >/dev/null || vulkan_missing+=(glslc)
  for header in vulkan/vulkan.h spirv/unified1/spirv.hpp; do
    printf '#include <%s>\n' "$header" | c++ -E -x c++ - >/dev/null 2>&1 || vulkan_missing+=("$header")
  done
  if ((${#vulkan_missing[@]} == 0)); then
    optional_build Vulkan "$tree/build-vulkan" -DGGML_VULKAN=ON
  else
    echo "build-engine.sh: no Vulkan build: ${vulkan_missing[*]} missing (sudo apt install glslc libvulkan-dev spirv-headers for one in $tree/build-vulkan)"
  fi
fi
echo "Done. Put models (ggml-<name>.bin) in $tree/models or run: voxtrell models download base.en"
