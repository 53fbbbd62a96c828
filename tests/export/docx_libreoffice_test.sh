#!/usr/bin/env bash
# A corrected transcript exported as DOCX by `voxtrell export` opens in LibreOffice (headless) and
# reads back as the corrected text, with start times and speakers, or without them.
# Usage: docx_libreoffice_test.sh VOXTRELL_EXE
set -euo pipefail
exe=$1
soffice=$(command -v soffice || command -v libreoffice || true)
if [[ -z $soffice ]]; then
  echo "SKIP: LibreOffice is not installed (scripts/install-deps.sh --test installs it)"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp/home XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config
mkdir -p "$HOME"

cat > "$tmp/talk.json" <<'JSON'
{"version": 1, "language": "de", "segments": [
  {"start": 940, "end": 3980, "text": " Grüße aus München — 日本 & <Co>.", "speaker": "Anna", "words": []},
  {"start": 63000, "end": 65000, "text": " Corrected by hand.", "speaker": null, "words": []},
  {"start": 65000, "end": 66000, "text": " ", "speaker": null, "words": []}],
 "engine": null}
JSON

convert() {  # FILE.docx -> its text, UTF-8 without byte-order mark or carriage returns
  timeout 180 "$soffice" -env:UserInstallation="file://$tmp/lo-profile" --headless \
    --convert-to 'txt:Text (encoded):UTF8' --outdir "$tmp/out" "$1" > "$tmp/soffice.log" 2>&1 \
    || { cat "$tmp/soffice.log"; exit 1; }
  local txt="$tmp/out/$(basename "${1%.docx}").txt"
  sed -e '1s/^\xEF\xBB\xBF//' -e 's/\r$//' "$txt"
}

"$exe" export "$tmp/talk.json" --format docx -o "$tmp/full.docx"
"$exe" export "$tmp/talk.json" --format docx --no-timestamps --no-speakers -o "$tmp/plain.docx"

expected_full=$'talk\n00:00:00  Anna: Grüße aus München — 日本 & <Co>.\n00:01:03  Corrected by hand.'
expected_plain=$'talk\nGrüße aus München — 日本 & <Co>.\nCorrected by hand.'
status=0
for c in full plain; do
  got=$(convert "$tmp/$c.docx")
  want=expected_$c
  if [[ $got != "${!want}" ]]; then
    echo "FAIL ($c): LibreOffice read"
    printf '%s\n' "$got" | od -c | head -20
    echo "expected"
    printf '%s\n' "${!want}"
    status=1
  fi
done
[[ $status -eq 0 ]] && echo "PASS: LibreOffice reads the corrected text from both documents"
exit $status
