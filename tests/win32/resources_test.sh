#!/usr/bin/env bash
# voxtrell.exe's identity, read from the built file: a GUI-subsystem program, the icon in its six
# sizes, the manifest's requests and the version strings.
#   resources_test.sh VOXTRELL_EXE VERSION
set -euo pipefail
exe=$1
version=$2
for tool in x86_64-w64-mingw32-objdump wrestool icotool iconv; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Subsystem 2 is the Windows GUI (3 would open a console window).
# Read whole first: grep -q leaving early would end objdump with SIGPIPE, a failure under pipefail.
headers=$(x86_64-w64-mingw32-objdump -p "$exe")
grep -Eq '^Subsystem[[:space:]]+0+2[[:space:]]' <<<"$headers" ||
  fail "not a GUI-subsystem program: $(grep '^Subsystem' <<<"$headers")"

wrestool -x --type=14 -o "$tmp/icon.ico" "$exe" || fail "no icon group"
sizes=$(icotool -l "$tmp/icon.ico" 2>/dev/null | sed -nE 's/.*--width=([0-9]+).*/\1/p' | sort -n | tr '\n' ' ')
[[ "$sizes" == "16 24 32 48 64 256 " ]] || fail "icon sizes are '$sizes'"

wrestool -x --raw --type=24 -o "$tmp/manifest.xml" "$exe" || fail "no manifest"
for want in 'Microsoft.Windows.Common-Controls" version="6.0.0.0"' 'PerMonitorV2' '<activeCodePage' '>UTF-8<'; do
  grep -qF "$want" "$tmp/manifest.xml" || fail "the manifest lacks $want"
done

wrestool -x --raw --type=16 -o "$tmp/version.bin" "$exe" || fail "no version resource"
# A string's entry is its header words, the key, NULs and padding, then the value.
strings=$(iconv -f UTF-16LE -t UTF-8 -c <"$tmp/version.bin" | tr '\0' '\n')
value_of() { awk -v key="$1" 'found && /[[:alnum:]]/ { print; exit } $0 ~ key "$" { found = 1 }' <<<"$strings"; }
for key in ProductName FileDescription; do
  [[ "$(value_of "$key")" == Voxtrell ]] || fail "$key is '$(value_of "$key")'"
done
for key in FileVersion ProductVersion; do
  [[ "$(value_of "$key")" == "$version" ]] || fail "$key is '$(value_of "$key")'"
done
echo "voxtrell.exe: GUI subsystem; icon $sizes; common controls 6, per-monitor DPI, UTF-8; version $version"
