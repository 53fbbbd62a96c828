#!/usr/bin/env bash
# scripts/build-engine.sh against a stand-in source tree: the CPU build lands where Voxtrell looks
# (and `voxtrell env` finds it), a CUDA build with the nvcc found on PATH and a Vulkan build with
# glslc and the Vulkan headers are added unless --cpu-only, and a folder that is not a source tree
# is refused with a message. A GPU build that fails is a note: the CPU build stays and the script
# ends well; without an NVIDIA GPU the CUDA build is for every card rather than for the ones seen.
#   build_engine_test.sh SOURCE_DIR VOXTRELL
set -euo pipefail
src=$1 voxtrell=$2
script="$src/scripts/build-engine.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
command -v cc >/dev/null || { echo "SKIPPED: no C compiler"; exit 77; }

export VOXTRELL_HOME="$work/home" HOME="$work" XDG_DATA_HOME="$work/data"
# Refused: not a source tree.
if out=$("$script" "$work" 2>&1); then fail "accepted a folder without CMakeLists.txt"; fi
grep -q "not a whisper.cpp source tree" <<<"$out" || fail "no message: $out"

# CPU only.
"$script" --cpu-only "$src/tests/engine/stand-in-source" >"$work/cpu.log" 2>&1 || { cat "$work/cpu.log"; fail "CPU build"; }
[[ -x "$VOXTRELL_HOME/whisper.cpp/build-cpu/bin/whisper-cli" ]] || fail "no build-cpu/bin/whisper-cli"
grep -qx "GGML_CUDA=OFF" "$VOXTRELL_HOME/whisper.cpp/build-cpu/configured.txt" || fail "CPU build configured with CUDA"
[[ ! -e "$VOXTRELL_HOME/whisper.cpp/build" ]] || fail "a GPU build with --cpu-only"
[[ ! -e "$VOXTRELL_HOME/whisper.cpp/build-vulkan" ]] || fail "a Vulkan build with --cpu-only"
env -i PATH=/usr/bin:/bin HOME="$HOME" VOXTRELL_HOME="$VOXTRELL_HOME" XDG_DATA_HOME="$XDG_DATA_HOME" "$voxtrell" env >"$work/env.txt"
grep -q "^CPU engine  *$VOXTRELL_HOME/whisper.cpp/build-cpu/bin/whisper-cli\$" "$work/env.txt" || { cat "$work/env.txt"; fail "voxtrell env does not find the CPU build"; }

# With an nvcc on PATH the GPU build is configured with CUDA and that compiler, into build/.
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/nvcc"
chmod +x "$work/bin/nvcc"
PATH="$work/bin:$PATH" "$script" "$src/tests/engine/stand-in-source" >"$work/gpu.log" 2>&1 || { cat "$work/gpu.log"; fail "GPU build"; }
[[ -x "$VOXTRELL_HOME/whisper.cpp/build/bin/whisper-cli" ]] || fail "no build/bin/whisper-cli"
grep -qx "GGML_CUDA=ON" "$VOXTRELL_HOME/whisper.cpp/build/configured.txt" || fail "GPU build without CUDA"
grep -qx "CMAKE_CUDA_COMPILER=$work/bin/nvcc" "$VOXTRELL_HOME/whisper.cpp/build/configured.txt" || fail "GPU build with another nvcc"
# No nvidia-smi answers here (CI has no GPU): the build is not for the GPUs seen, which would fail.
if ! timeout 5 nvidia-smi -L 2>/dev/null | grep -q '^GPU'; then
  grep -qx "GGML_NATIVE=OFF" "$VOXTRELL_HOME/whisper.cpp/build/configured.txt" || fail "a CUDA build for the GPUs seen, with none"
  grep -q "no NVIDIA GPU answers here" "$work/gpu.log" || { cat "$work/gpu.log"; fail "no word on the missing GPU"; }
fi
# With a card that nvidia-smi lists, the build is for that card.
printf '#!/bin/sh\necho "GPU 0: NVIDIA GeForce RTX 4070 (UUID: GPU-0)"\n' >"$work/bin/nvidia-smi"
chmod +x "$work/bin/nvidia-smi"
PATH="$work/bin:$PATH" STAND_IN_CUDA_GPU=1 "$script" "$src/tests/engine/stand-in-source" >"$work/gpu.log" 2>&1 ||
  { cat "$work/gpu.log"; fail "GPU build with a GPU"; }
grep -qx "GGML_NATIVE=ON" "$VOXTRELL_HOME/whisper.cpp/build/configured.txt" || fail "a CUDA build for every card, with one seen"
rm -f "$work/bin/nvidia-smi"

# Without glslc (or the headers) no Vulkan build is tried, and the output says what is missing.
if ! command -v glslc >/dev/null; then
  grep -q "no Vulkan build: glslc" "$work/gpu.log" || { cat "$work/gpu.log"; fail "no word on the missing glslc"; }
  [[ ! -e "$VOXTRELL_HOME/whisper.cpp/build-vulkan" ]] || fail "a Vulkan build without glslc"
fi
# With glslc and the Vulkan and SPIR-V headers (stand-ins here) the Vulkan build goes to build-vulkan/,
# and `voxtrell env` takes it for an AMD card's GPU build.
mkdir -p "$work/include/vulkan" "$work/include/spirv/unified1"
: >"$work/include/vulkan/vulkan.h"
: >"$work/include/spirv/unified1/spirv.hpp"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/glslc"
chmod +x "$work/bin/glslc"
rm -f "$work/bin/nvcc"
PATH="$work/bin:$PATH" CPATH="$work/include" "$script" "$src/tests/engine/stand-in-source" >"$work/vulkan.log" 2>&1 ||
  { cat "$work/vulkan.log"; fail "Vulkan build"; }
[[ -x "$VOXTRELL_HOME/whisper.cpp/build-vulkan/bin/whisper-cli" ]] || fail "no build-vulkan/bin/whisper-cli"
grep -qx "GGML_VULKAN=ON" "$VOXTRELL_HOME/whisper.cpp/build-vulkan/configured.txt" || fail "Vulkan build without Vulkan"
grep -qx "GGML_CUDA=OFF" "$VOXTRELL_HOME/whisper.cpp/build-vulkan/configured.txt" || fail "Vulkan build with CUDA"
cat >"$work/bin/vulkaninfo" <<'EOF'
#!/bin/sh
printf 'Devices:\n========\nGPU0:\n\tdeviceType         = PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU\n'
printf '\tdeviceName         = AMD Radeon 780M (RADV GFX1103_R1)\n\tdriverName         = radv\n'
EOF
chmod +x "$work/bin/vulkaninfo"
env -i PATH="$work/bin:/usr/bin:/bin" HOME="$HOME" VOXTRELL_HOME="$VOXTRELL_HOME" XDG_DATA_HOME="$XDG_DATA_HOME" \
  "$voxtrell" env >"$work/env.txt"
grep -q "^GPU  *AMD Radeon 780M (RADV GFX1103_R1) (integrated)\$" "$work/env.txt" || { cat "$work/env.txt"; fail "no Radeon"; }
grep -q "^GPU engine  *$VOXTRELL_HOME/whisper.cpp/build-vulkan/bin/whisper-cli\$" "$work/env.txt" ||
  { cat "$work/env.txt"; fail "voxtrell env does not take the Vulkan build for a Radeon"; }

# GPU builds that fail (a compiler error, too old headers) leave a note each; the CPU build is
# there and the script ends well.
rm -rf "$VOXTRELL_HOME/whisper.cpp"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/nvcc"
chmod +x "$work/bin/nvcc"
PATH="$work/bin:$PATH" CPATH="$work/include" STAND_IN_BROKEN="GGML_CUDA;GGML_VULKAN" \
  "$script" "$src/tests/engine/stand-in-source" >"$work/broken.log" 2>&1 || { cat "$work/broken.log"; fail "a failed GPU build failed the script"; }
[[ -x "$VOXTRELL_HOME/whisper.cpp/build-cpu/bin/whisper-cli" ]] || fail "no CPU build beside failed GPU builds"
for name in CUDA Vulkan; do
  grep -q "^build-engine.sh: the $name build failed" "$work/broken.log" || { cat "$work/broken.log"; fail "no note on the $name build"; }
done
# The CPU build is not optional.
if STAND_IN_BROKEN=all "$script" --cpu-only "$src/tests/engine/stand-in-source" >"$work/cpu.log" 2>&1; then
  cat "$work/cpu.log"; fail "a failed CPU build ended well"
fi
echo "build-engine.sh OK"
