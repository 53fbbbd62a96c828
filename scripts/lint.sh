#!/usr/bin/env bash
# Style check of the C++ files changed in the working tree (against HEAD, plus new files), with
# the repository's .clang-format. Warn-only: it lists what clang-format would change and always
# succeeds, so code landed by others never fails a build. Pass --fix to format those files instead.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root" || exit 0
if ! command -v clang-format >/dev/null 2>&1; then
  echo "lint: clang-format not installed; skipped"
  exit 0
fi
git rev-parse --verify -q HEAD >/dev/null 2>&1 || exit 0
mapfile -t files < <({ git diff --name-only --diff-filter=ACMR HEAD; git ls-files --others --exclude-standard; } |
                     grep -E '\.(cpp|hpp|h|cc)$' | sort -u)
((${#files[@]})) || exit 0
if [[ "${1:-}" == "--fix" ]]; then
  clang-format -i "${files[@]}"
  exit 0
fi
for f in "${files[@]}"; do
  [[ -f "$f" ]] || continue
  clang-format --dry-run "$f" 2>&1 | grep -m1 -q "warning:" && echo "lint: $f is not formatted (scripts/lint.sh --fix)"
done
exit 0
