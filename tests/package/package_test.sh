#!/usr/bin/env bash
# The Debian package as a user gets it: built by scripts/package.sh from this build, its desktop
# entry and AppStream metainfo validated, its dependencies checked, unpacked with dpkg -x into a
# scratch root, and the installed voxtrell run from there without a display. The engines come from
# the stand-in whisper.cpp source (a real one never enters the repository or CI), with stand-ins
# for glslc and the Vulkan headers so that its Vulkan build is made too, and the installed
# voxtrell must find both.
#   package_test.sh SOURCE_DIR BUILD_DIR VERSION
set -euo pipefail
src=$1 build=$2 version=$3
for tool in cpack dpkg-deb dpkg-shlibdeps desktop-file-validate appstreamcli; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is missing (scripts/install-deps.sh --test installs it)"
    exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

mkdir -p "$work/bin" "$work/include/vulkan" "$work/include/spirv/unified1"
: >"$work/include/vulkan/vulkan.h"
: >"$work/include/spirv/unified1/spirv.hpp"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/glslc"
chmod +x "$work/bin/glslc"
deb=$(PATH="$work/bin:$PATH" CPATH="$work/include" "$src/scripts/package.sh" --build-dir "$build" --out "$work/dist" \
  --engine "$src/tests/engine/stand-in-source" | tail -n1)
[[ "$(basename "$deb")" == "voxtrell_${version}_amd64.deb" ]] || fail "package named $(basename "$deb")"

dpkg-deb -f "$deb" Package | grep -qx voxtrell || fail "package name"
dpkg-deb -f "$deb" Version | grep -qx "$version" || fail "package version"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
dep_names=$(sed 's/([^)]*)//g; s/ //g' <<<"$depends" | tr ',|' '\n\n')
for dep in ffmpeg libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libsodium23; do
  grep -qxF "$dep" <<<"$dep_names" || fail "Depends lacks $dep"
done

root="$work/root"
dpkg -x "$deb" "$root"
for f in usr/bin/voxtrell usr/bin/voxtrell-invoke usr/share/voxtrell/build-engine.sh usr/share/applications/voxtrell.desktop \
         usr/share/metainfo/com.voxtrell.desktop.metainfo.xml \
         usr/share/icons/hicolor/32x32/apps/voxtrell.png usr/share/icons/hicolor/128x128/apps/voxtrell.png \
         usr/share/icons/hicolor/256x256/apps/voxtrell.png usr/share/icons/hicolor/scalable/apps/voxtrell.svg \
         usr/lib/voxtrell/resources/engine/cpu/whisper-cli usr/lib/voxtrell/resources/engine/gpu/whisper-cli \
         usr/lib/voxtrell/resources/engine/LICENSE; do
  [[ -e "$root/$f" ]] || fail "$f not in the package"
done
[[ -d "$root/usr/lib/voxtrell/resources" ]] || fail "usr/lib/voxtrell/resources not in the package"
cmake "-DFILES=$root/usr/bin/voxtrell|$root/usr/bin/voxtrell-invoke" -DEXPECT=absent -P "$src/tests/package/bench_code.cmake" ||
  fail "bench code in the package"
desktop-file-validate "$root/usr/share/applications/voxtrell.desktop" || fail "desktop entry"
appstreamcli validate --no-net "$root/usr/share/metainfo/com.voxtrell.desktop.metainfo.xml" || fail "metainfo"
grep -q "release version=\"$version\"" "$root/usr/share/metainfo/com.voxtrell.desktop.metainfo.xml" || fail "metainfo release"

# Run from the scratch root with nothing of the session: no display, a home of its own.
run() { env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_DATA_HOME="$work/data" VOXTRELL_HOME="$work/vhome" "$@"; }
got=$(run "$root/usr/bin/voxtrell" --version) || fail "voxtrell --version exited $?"
[[ "$got" == "voxtrell $version" ]] || fail "--version printed '$got'"
envout=$(run "$root/usr/bin/voxtrell" env) || fail "voxtrell env exited $?"
echo "$envout"
grep -q "^version  *$version\$" <<<"$envout" || fail "env version"
grep -q "^resource dir  *$root/usr/lib/voxtrell\$" <<<"$envout" || fail "resource dir is not usr/lib/voxtrell"
grep -q "^ffmpeg  *.*ffmpeg\$" <<<"$envout" || fail "ffmpeg not found"
grep -q "^CPU engine  *$root/usr/lib/voxtrell/resources/engine/cpu/whisper-cli\$" <<<"$envout" || fail "the shipped CPU engine not found"
cmp -s "$root/usr/lib/voxtrell/resources/engine/LICENSE" "$src/tests/engine/stand-in-source/LICENSE" || fail "not the tree's licence"
# On an AMD laptop the shipped GPU engine is the one for its card, and it is a Vulkan build.
cat >"$work/bin/vulkaninfo" <<'EOF'
#!/bin/sh
printf 'Devices:\n========\nGPU0:\n\tdeviceType         = PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU\n'
printf '\tdeviceName         = AMD Radeon 780M\n\tdriverName         = radv\n'
EOF
chmod +x "$work/bin/vulkaninfo"
envout=$(env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work/home" XDG_DATA_HOME="$work/data" VOXTRELL_HOME="$work/vhome" \
  "$root/usr/bin/voxtrell" env) || fail "voxtrell env exited $?"
echo "$envout"
grep -q "^GPU engine  *$root/usr/lib/voxtrell/resources/engine/gpu/whisper-cli\$" <<<"$envout" || fail "the shipped GPU engine not found"
grep -q "^GPU build  *Vulkan\$" <<<"$envout" || fail "the shipped GPU engine is not taken for a Vulkan build"
echo "package OK: $(basename "$deb")"
