#!/usr/bin/env bash
# Style check of the C++ lines a change adds or alters, with the repository's .clang-format;
# fails when one of them is not formatted. The change is everything since the base: the
# working tree (new files whole) against the merge base with main or the upstream branch, or, where
# HEAD is that branch itself (a clean clone in CI), against the commit before HEAD, so that the
# last landing is checked. VOXTRELL_LINT_BASE names another base. Only changed lines count, so
# that editing a file that predates the style does not mean reformatting all of it.
# Pass --fix to format those lines instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
for tool in clang-format clang-format-diff; do
  command -v "$tool" >/dev/null 2>&1 ||
    { echo "lint: $tool is missing (scripts/install-deps.sh --test installs it)" >&2; exit 1; }
done
git rev-parse --verify -q HEAD >/dev/null || { echo "lint: not a git checkout" >&2; exit 1; }
head=$(git rev-parse HEAD)
base="${VOXTRELL_LINT_BASE:-}"
if [[ -z "$base" ]]; then
  for ref in '@{upstream}' main origin/main; do
    mb=$(git merge-base HEAD "$ref" 2>/dev/null) || continue
    if [[ "$mb" != "$head" ]]; then base=$mb; break; fi
  done
fi
if [[ -z "$base" ]]; then
  base=$(git rev-parse -q --verify 'HEAD~1' || git hash-object -t tree /dev/null)
fi
cxx=('*.cpp' '*.hpp' '*.h' '*.cc')
mapfile -t new_files < <(git ls-files --others --exclude-standard -- "${cxx[@]}")
if [[ "${1:-}" == "--fix" ]]; then
  git diff -U0 --no-color "$base" -- "${cxx[@]}" | clang-format-diff -p1 -i
  ((${#new_files[@]} == 0)) || clang-format -i "${new_files[@]}"
  exit 0
fi
status=0
if ! out=$(git diff -U0 --no-color "$base" -- "${cxx[@]}" | clang-format-diff -p1) || [[ -n "$out" ]]; then
  printf '%s\n' "$out"
  status=1
fi
for f in "${new_files[@]}"; do
  if clang-format --dry-run "$f" 2>&1 | grep -m1 -q "warning:"; then
    echo "lint: $f is not formatted"
    status=1
  fi
done
((status == 0)) || echo "lint: changed lines are not formatted since ${base:0:12} (scripts/lint.sh --fix formats them)" >&2
exit "$status"
