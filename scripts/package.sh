#!/usr/bin/env bash
# Builds the Debian package voxtrell_<version>_amd64.deb with CPack.
#   scripts/package.sh [--build-dir DIR] [--out DIR]
# Without --build-dir a Release build without tests is made in build-package/; an existing build
# directory is used as it is configured. The package is written to --out (default: dist/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-package"
out="$root/dist"
while (($#)); do
  case "$1" in
    --build-dir) build=$(realpath -m "$2"); shift 2 ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    -h|--help) sed -n '2,5s/^# \{0,1\}//p' "$0"; exit 0 ;;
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
mkdir -p "$out"
# CPack installs the build into a staging root under its own directory, then packs it.
cpack --config "$build/CPackConfig.cmake" -B "$out/.cpack" >/dev/null
deb=$(find "$out/.cpack" -maxdepth 1 -name 'voxtrell_*_amd64.deb' -print -quit)
[[ -n "$deb" ]] || { echo "package.sh: CPack made no package" >&2; exit 1; }
mv -f "$deb" "$out/"
rm -rf "$out/.cpack"
echo "$out/$(basename "$deb")"
