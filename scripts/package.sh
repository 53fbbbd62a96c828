#!/usr/bin/env bash
# Builds the Debian package voxtrell_<version>_amd64.deb with CPack.
#   scripts/package.sh [--build-dir DIR] [--out DIR] [--engine WHISPER_CPP_DIR]
# Without --build-dir a Release build without tests is made in build-package/; an existing build
# directory is used as it is configured. The package is written to --out (default: dist/).
# --engine builds whisper-cli from that source tree (build-engine.sh: the CPU build, and the Vulkan
# build where glslc and the Vulkan headers are) and ships them with the tree's licence text in
# /usr/lib/voxtrell/resources/engine/{cpu,gpu}, so the installed package transcribes as it is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-package"
out="$root/dist"
engine_src=""
while (($#)); do
  case "$1" in
    --build-dir) build=$(realpath -m "$2"); shift 2 ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    --engine) engine_src=$(realpath -m "$2"); shift 2 ;;
    -h|--help) sed -n '2,8s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "package.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "package.sh: $tool is missing (scripts/install-deps.sh --test installs it)" >&2; exit 1; }
done
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVOXTRELL_BUILD_TESTS=OFF -DVOXTRELL_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target voxtrell voxtrell-invoke
# The engines go to a staging folder that the package's install step copies (cmake/package.cmake).
unset VOXTRELL_PACKAGE_ENGINE
if [[ -n "$engine_src" ]]; then
  licence=""
  for name in LICENSE LICENSE.md LICENSE.txt COPYING; do
    [[ -f "$engine_src/$name" ]] && { licence="$engine_src/$name"; break; }
  done
  [[ -n "$licence" ]] || { echo "package.sh: $engine_src has no licence text (LICENSE): its engine cannot be shipped" >&2; exit 1; }
  engine_home="$build/engine-home"
  # A build that fails now must not ship the binary of an earlier one.
  rm -f "$engine_home"/whisper.cpp/build-*/bin/whisper-cli
  VOXTRELL_HOME="$engine_home" "$root/scripts/build-engine.sh" --no-cuda "$engine_src" >&2 ||
    { echo "package.sh: the engine did not build from $engine_src" >&2; exit 1; }
  stage="$build/engine-stage"
  rm -rf "$stage"
  mkdir -p "$stage/cpu"
  cp "$engine_home/whisper.cpp/build-cpu/bin/whisper-cli" "$stage/cpu/"
  if [[ -x "$engine_home/whisper.cpp/build-vulkan/bin/whisper-cli" ]]; then
    mkdir -p "$stage/gpu"
    cp "$engine_home/whisper.cpp/build-vulkan/bin/whisper-cli" "$stage/gpu/"
  else
    echo "package.sh: no Vulkan build of the engine here: the package ships the CPU engine alone" >&2
  fi
  cp "$licence" "$stage/LICENSE"
  export VOXTRELL_PACKAGE_ENGINE="$stage"
fi
mkdir -p "$out"
# CPack installs the build into a staging root under its own directory, then packs it.
cpack --config "$build/CPackConfig.cmake" -B "$out/.cpack" >/dev/null
deb=$(find "$out/.cpack" -maxdepth 1 -name 'voxtrell_*_amd64.deb' -print -quit)
[[ -n "$deb" ]] || { echo "package.sh: CPack made no package" >&2; exit 1; }
mv -f "$deb" "$out/"
rm -rf "$out/.cpack"
echo "$out/$(basename "$deb")"
