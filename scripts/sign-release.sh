#!/usr/bin/env bash
# Signs a built executable with the release key and writes the release manifest for it.
#
#   scripts/sign-release.sh [-k SECRET_KEY] [-o MANIFEST] [-p PLATFORM] EXE VERSION URL [NOTES]
#
# EXE      the executable that is the release package (uploaded as is to URL)
# VERSION  its semantic version, e.g. 1.2.0 or 1.3.0-rc.1
# URL      where the package will be downloaded from (https)
# NOTES    release notes (optional; the manifest then has no "notes")
# -k       the minisign secret key; default $VOXTRELL_RELEASE_KEY. It must live outside this
#          repository, and must not be password-protected or minisign will ask for the password.
# -o       where to write the manifest (default: standard output); publish it as
#          /updates/latest.json on the release host.
# -p       the platform the executable is built for (default: linux-<this machine's arch>)
set -euo pipefail

usage() {
  awk 'NR > 2 && /^#/ { sub(/^# ?/, ""); print; next } NR > 2 { exit }' "$0" >&2
  exit 2
}

key="${VOXTRELL_RELEASE_KEY:-}"
out=""
platform=""
while getopts "k:o:p:h" opt; do
  case "$opt" in
    k) key="$OPTARG" ;;
    o) out="$OPTARG" ;;
    p) platform="$OPTARG" ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
(($# == 3 || $# == 4)) || usage
exe="$1" version="$2" url="$3" notes="${4-}"
has_notes=$(( $# == 4 ))

die() { echo "sign-release: $*" >&2; exit 1; }

command -v minisign >/dev/null || die "minisign is not installed"
[[ -n "$key" ]] || die "no secret key: pass -k KEY or set VOXTRELL_RELEASE_KEY"
[[ -f "$key" ]] || die "secret key not found: $key"
[[ -f "$exe" && -x "$exe" ]] || die "not an executable file: $exe"

repo_root=$(cd "$(dirname "$0")/.." && pwd -P)
key_real=$(realpath "$key")
[[ "$key_real" != "$repo_root"/* ]] || die "the secret key must be kept outside the repository: $key_real"

semver='^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-((0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)(\.(0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*))*))?(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$'
[[ "$version" =~ $semver ]] || die "not a semantic version: $version"
# Loopback http is accepted for test channels only.
[[ "$url" == https://* || "$url" =~ ^http://(127\.0\.0\.1|localhost)(:[0-9]+)?/ ]] \
  || die "the package URL must be https: $url"

if [[ -z "$platform" ]]; then
  case "$(uname -m)" in
    x86_64) platform="linux-x86_64" ;;
    aarch64) platform="linux-aarch64" ;;
    *) die "no release platform for $(uname -m); pass -p PLATFORM" ;;
  esac
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Prehashed signatures (minisign's default). The trusted comment binds the version and platform:
# the updater installs nothing whose signature names another.
minisign -S -s "$key" -m "$exe" -x "$work/package.minisig" \
  -t "voxtrell $version $platform" >/dev/null </dev/null \
  || die "minisign could not sign $exe"
signature=$(base64 -w0 "$work/package.minisig")

manifest=$(VERSION="$version" NOTES="$notes" HAS_NOTES="$has_notes" URL="$url" SIG="$signature" \
  PLATFORM="$platform" PUB_DATE="$(date -u +%Y-%m-%dT%H:%M:%SZ)" python3 -c '
import json, os
e = os.environ
m = {"version": e["VERSION"]}
if e["HAS_NOTES"] == "1":
    m["notes"] = e["NOTES"]
m["pub_date"] = e["PUB_DATE"]
m["platforms"] = {e["PLATFORM"]: {"url": e["URL"], "signature": e["SIG"]}}
print(json.dumps(m, indent=2, ensure_ascii=False))
')

if [[ -n "$out" ]]; then
  printf '%s\n' "$manifest" >"$out"
else
  printf '%s\n' "$manifest"
fi
