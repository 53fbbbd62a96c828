#!/usr/bin/env bash
# ctest-second-chance.sh JOBS LABEL [CTEST ARGS...]: ctest in the current build folder, where a
# test labelled LABEL that fails is run once more (every test when LABEL is empty). Those tests
# lean on programs outside ours that fail now and then under load (Xvfb, WebKit's driver and the
# ports it picks while a dozen other tests start theirs; Wine starting a process), and such a
# failure must not hide the run's result. Every test that needed the second try is named at the end.
set -uo pipefail
jobs=$1 label=$2
shift 2
common=(--output-on-failure -j"$jobs")
rc=0
if [[ -n "$label" ]]; then
  ctest "${common[@]}" -LE "^$label\$" "$@" || rc=$?
  only=(-L "^$label\$")
else
  only=()
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
ctest "${common[@]}" "${only[@]}" --repeat until-pass:2 "$@" | tee "$log"
again=${PIPESTATUS[0]}
if ((again == 0)) && grep -qE '\*\*\*(Failed|Timeout|Exception)' "$log"; then
  echo "==== passed only when run again:"
  grep -E '\*\*\*(Failed|Timeout|Exception)' "$log" | sed -E 's/^.*Test +#[0-9]+: ([^ ]+) .*$/  \1/'
fi
((rc == 0)) && rc=$again
exit "$rc"
