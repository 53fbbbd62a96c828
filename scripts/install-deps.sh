#!/usr/bin/env bash
# Installs the Debian packages that are missing for building (default) or for testing (--test).
# Safe to run again: it installs only what is not there yet.
set -euo pipefail

build_pkgs=(build-essential cmake pkg-config libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev
            nlohmann-json3-dev libsodium-dev libssl-dev libcli11-dev git ca-certificates)
# clang-19 and its runtime libraries build the fuzz targets (scripts/fuzz.sh): libstdc++ 12's
# std::expected needs a newer clang than Debian's default clang 14.
test_pkgs=(libgtest-dev libgmock-dev ffmpeg espeak-ng minisign xvfb xauth x11-utils xdotool dbus
           webkit2gtk-driver chromium python3 curl openbox xdg-desktop-portal xdg-desktop-portal-gtk
           slurm-wlm munge parallel dpkg-dev desktop-file-utils appstream clang-format
           libreoffice-writer-nogui
           pulseaudio gstreamer1.0-pulseaudio gstreamer1.0-plugins-base gstreamer1.0-plugins-good
           clang-19 libclang-rt-19-dev)

want=("${build_pkgs[@]}")
if [[ "${1:-}" == "--test" ]]; then
  want+=("${test_pkgs[@]}")
  command -v node >/dev/null 2>&1 || want+=(nodejs)
  command -v npm >/dev/null 2>&1 || want+=(npm)
fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
