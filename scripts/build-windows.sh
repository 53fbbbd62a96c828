#!/usr/bin/env bash
# Builds voxtrell.exe (the window and its subcommands), voxtrell-invoke, the installer
# VoxtrellSetup-<version>.exe and the tests for Windows x64 with MinGW-w64 and NSIS, and with --test
# runs those tests under Wine. Everything comes from Debian: the toolchain, NSIS and Wine as
# packages, libsodium from Debian's source package, GoogleTest from /usr/src/googletest.
#   scripts/build-windows.sh [--test] [CTEST-ARGS...]
# The build directory is $VOXTRELL_WINDOWS_BUILD_DIR, default build-windows/ in the repository.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${VOXTRELL_WINDOWS_BUILD_DIR:-$root/build-windows}"
run_tests=0
if [[ "${1:-}" == "--test" ]]; then
  run_tests=1
  shift
fi
jobs="${VOXTRELL_JOBS:-$(nproc)}"
triple=x86_64-w64-mingw32
sysroot="$build/sysroot"
deps="$build/deps"
mkdir -p "$sysroot/include" "$sysroot/lib" "$deps"

# ---- packages ----
pkgs=(g++-mingw-w64-x86-64-posix cmake make pkg-config nlohmann-json3-dev libcli11-dev googletest
      autoconf automake libtool dpkg-dev nsis)
# icoutils reads the executable's icons and version back for the resource test.
((run_tests)) && pkgs+=(wine64 icoutils)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# ---- libsodium from Debian's source package ----
# apt-get source needs deb-src entries; they are derived from the machine's own Debian sources
# into a private apt state under the build directory, so the system's configuration is untouched.
if [[ ! -f "$sysroot/lib/libsodium.a" ]]; then
  apt_dir="$deps/apt"
  rm -rf "$apt_dir" && mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial"
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [[ -f "$f" ]] || continue
      sed -E 's/^Types:.*/Types: deb-src/' "$f"
      echo
    done
  } >"$apt_dir/src.sources"
  {
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [[ -f "$f" ]] && sed -nE 's/^deb[[:space:]]/deb-src /p' "$f"
    done
    true
  } >"$apt_dir/src.list"
  mkdir -p "$apt_dir/parts"
  cp "$apt_dir/src.sources" "$apt_dir/parts/src.sources"
  apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/src.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
            -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache::Archives=$apt_dir/archives"
            -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=" -o "APT::Sandbox::User=root")
  apt-get "${apt_opts[@]}" update -qq
  rm -rf "$deps/libsodium-src" && mkdir -p "$deps/libsodium-src"
  (cd "$deps/libsodium-src" && apt-get "${apt_opts[@]}" source -qq libsodium >/dev/null)
  src=$(find "$deps/libsodium-src" -mindepth 1 -maxdepth 1 -type d -name 'libsodium-*' | head -n1)
  [[ -n "$src" ]] || { echo "libsodium's source package could not be unpacked" >&2; exit 1; }
  (
    cd "$src"
    # The release tarball Debian ships has no configure script.
    autoreconf -fi >/dev/null 2>&1
    ./configure -q --host=$triple --disable-shared --enable-static --prefix="$sysroot" \
      CC=$triple-gcc-posix >/dev/null
    make -s -j"$jobs" >/dev/null
    make -s install >/dev/null
  )
fi

# ---- nlohmann-json and CLI11: header-only, used from Debian's packages as they are ----
# -I/usr/include would pull the host's C headers into the cross build: link only what is needed.
mkdir -p "$sysroot/share/cmake"
ln -sfn /usr/include/nlohmann "$sysroot/include/nlohmann"
ln -sfn /usr/share/cmake/nlohmann_json "$sysroot/share/cmake/nlohmann_json"
ln -sfn /usr/include/CLI "$sysroot/include/CLI"
ln -sfn /usr/share/cmake/CLI11 "$sysroot/share/cmake/CLI11"

# ---- GoogleTest from Debian's source ----
if [[ ! -f "$sysroot/lib/libgtest.a" ]]; then
  cmake -S /usr/src/googletest -B "$deps/googletest" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DVOXTRELL_SYSROOT="$sysroot" \
    -DCMAKE_INSTALL_PREFIX="$sysroot" -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$deps/googletest" -j"$jobs" >/dev/null
  cmake --install "$deps/googletest" >/dev/null
fi

# ---- Voxtrell ----
launcher=()
if command -v ccache >/dev/null 2>&1 && [[ -z "${CI:-}" ]]; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build/voxtrell" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOXTRELL_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DVOXTRELL_SYSROOT="$sysroot" \
  -DVOXTRELL_BUILD_GUI=OFF -DVOXTRELL_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build/voxtrell" -j"$jobs"
echo "Windows programs: $build/voxtrell"
ls "$build"/voxtrell/VoxtrellSetup-*.exe 2>/dev/null | sed 's/^/Installer: /' || true
((run_tests)) || exit 0

# ---- tests under Wine ----
wine_dir=/usr/lib/wine
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export PATH="$wine_dir:$PATH"
# Wine's services would otherwise start inside ctest, inherit its output pipe and keep it open:
# start the server and the prefix first, and stop them whatever happens.
stop_wine() { "$wine_dir/wineserver" -k 2>/dev/null || true; }
trap stop_wine EXIT
stop_wine  # a server left from an earlier run of this prefix would refuse to be started again
# The server runs in the prefix, which a fresh machine does not have yet.
mkdir -p "$WINEPREFIX"
"$wine_dir/wineserver" -p
# Windows without an X display: Wine's null display driver still makes real windows (messages,
# sizes, states) that nobody sees, for the window's tests.
# A new prefix starts its desktop while it is made, before the setting exists, and that desktop
# would serve every window of the run: make the prefix, set the driver, then start Wine afresh.
"$wine_dir/wine64" cmd /c exit >/dev/null 2>&1 || true
"$wine_dir/wine64" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 || true
stop_wine
"$wine_dir/wineserver" -w 2>/dev/null || true
"$wine_dir/wineserver" -p
"$wine_dir/wine64" cmd /c exit >/dev/null 2>&1 || true
# The desktop process starts with the first window and ends soon after the last: a window kept
# open here holds it for the whole run, so no test's child starts it holding that test's pipes.
"$wine_dir/wine64" notepad.exe </dev/null >/dev/null 2>&1 &
cd "$build/voxtrell"
# Every test has its own limit; the whole run one more, so that a wedged Wine cannot hold CI. Now
# and then Wine fails to start a test's process at all (it ends at once, having printed nothing):
# each test has a second try, and those that needed it are named.
timeout 3600 "$root/scripts/ctest-second-chance.sh" "$jobs" "" --timeout 300 "$@"
