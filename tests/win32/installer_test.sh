#!/usr/bin/env bash
# The installer under Wine, as a user would run it from a script: a silent install puts the program,
# its uninstaller, the Start-menu shortcut and the "Apps & features" entry in place, the installed
# program runs; the updater's way of running it (a verified copy under the staged name, started by
# the program, which ends at once) installs again and starts the program; and a silent uninstall
# takes all of it away.
#   installer_test.sh VOXTRELL_SETUP_EXE VERSION RUN_INSTALLER_EXE STAND_IN_WEBVIEW2_RUNTIME
set -euo pipefail
setup=$1
version=$2
run_installer=$3
runtime=$4
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
[[ -x "$wine" ]] || { echo "SKIP: wine64 is missing"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
# Every Wine call has a limit: a wedged one fails the test instead of holding the run.
win() { timeout 120 "$wine" "$@"; }
unix_path() { win winepath.exe -u "$1" 2>/dev/null | tr -d '\r'; }
folder() { win cmd.exe /c echo "%$1%" 2>/dev/null | tr -d '\r'; }

key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Voxtrell'
install_dir=$(unix_path "$(folder LOCALAPPDATA)\\Programs\\Voxtrell")
shortcut=$(unix_path "$(folder APPDATA)\\Microsoft\\Windows\\Start Menu\\Programs\\Voxtrell.lnk")
[[ "$install_dir" == /* && "$shortcut" == /* ]] || fail "the profile's folders are unknown"
# A run stopped half way leaves its install behind: start from none.
rm -rf "$install_dir" "$shortcut"
win reg.exe delete "$key" /f >/dev/null 2>&1 || true

win "$setup" /S || fail "the silent install ended with status $?"
for f in voxtrell.exe Uninstall.exe; do
  [[ -f "$install_dir/$f" ]] || fail "$f is not in $install_dir"
done
[[ -f "$shortcut" ]] || fail "no Start-menu shortcut"
entry=$(win reg.exe query "$key" 2>/dev/null | tr -d '\r') || fail "no entry under $key"
for want in "DisplayName    REG_SZ    Voxtrell" "DisplayVersion    REG_SZ    $version" \
            'UninstallString    REG_SZ    "' 'QuietUninstallString    REG_SZ    "' 'Uninstall.exe" /S'; do
  grep -qF -- "$want" <<<"$entry" || fail "the entry lacks '$want': $entry"
done

printed=$(win "$install_dir/voxtrell.exe" --version 2>&1 | tr -d '\r')
[[ "$printed" == "voxtrell $version" ]] || fail "the installed program says '$printed'"

# The updater keeps the verified package beside the program under its staged name and ends once
# it has started it; the installer replaces the program and starts it (here against the stand-in
# runtime, whose log shows the start, and a page that closes its window at once).
staged="$install_dir/.voxtrell.exe.update-Ab12Cd"
cp "$setup" "$staged"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo '[{"post": "1 {\"kind\":\"window\",\"op\":\"close\",\"args\":[]}"}]' >"$work/page.json"
echo "stale" >"$install_dir/voxtrell.exe"
VOXTRELL_WEBVIEW2_RUNTIME=$(win winepath.exe -w "$runtime" 2>/dev/null | tr -d '\r') \
VOXTRELL_FAKE_WEBVIEW_LOG=$(win winepath.exe -w "$work/log.jsonl" 2>/dev/null | tr -d '\r') \
VOXTRELL_FAKE_WEBVIEW_SCRIPT=$(win winepath.exe -w "$work/page.json" 2>/dev/null | tr -d '\r') \
VOXTRELL_NO_MESSAGE_BOX=1 APPDATA='C:\users\Public\voxtrell-installer-test' \
  win "$run_installer" "$(win winepath.exe -w "$staged" 2>/dev/null | tr -d '\r')" ||
  fail "the program did not end with 0 after starting the installer"
# The installer and the program it starts run on alone: wait for the start (a minute at most).
for _ in $(seq 240); do
  grep -q '"navigate"' "$work/log.jsonl" 2>/dev/null && break
  sleep 0.25
done
grep -q '"navigate"' "$work/log.jsonl" 2>/dev/null || fail "the installer did not start the program"
if cmp -s <(echo stale) "$install_dir/voxtrell.exe"; then fail "the installer did not replace the program"; fi
rm -f "$staged"

# The uninstaller copies itself away and returns at once; its copy removes the folder.
win "$install_dir/Uninstall.exe" /S || fail "the silent uninstall ended with status $?"
for _ in $(seq 240); do
  [[ -e "$install_dir" ]] || break
  sleep 0.25
done
[[ ! -e "$install_dir" ]] || fail "$install_dir is still there: $(ls "$install_dir")"
[[ ! -e "$shortcut" ]] || fail "the Start-menu shortcut is still there"
if win reg.exe query "$key" >/dev/null 2>&1; then fail "the entry under $key is still there"; fi
echo "VoxtrellSetup: installed $version silently with its shortcut and entry, ran it, installed and started it the updater's way, removed it silently"
