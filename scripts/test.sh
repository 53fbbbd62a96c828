#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and runs every test
# (backend, page in headless Chromium, the real window under Xvfb), then the Windows build's
# backend tests under Wine (VOXTRELL_WITH_WINDOWS=0 leaves the Windows part out).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${VOXTRELL_TEST_BUILD_DIR:-$root/build-test}"
"$root/scripts/install-deps.sh" --test
if [[ -f "$root/tests/page/package-lock.json" ]]; then
  if [[ ! -d "$root/tests/page/node_modules" || "$root/tests/page/package-lock.json" -nt "$root/tests/page/node_modules" ]]; then
    (cd "$root/tests/page" && npm ci --no-audit --no-fund --loglevel=error && touch node_modules)
  fi
fi
# Style of the files changed in the working tree; warnings only, never a failure.
"$root/scripts/lint.sh"
status=0
# The page scripts' JSDoc types (each file is `// @ts-check`); an error fails the run.
"$root/tests/page/node_modules/.bin/tsc" -p "$root/tests/page/tsconfig.json" || status=$?
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOXTRELL_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
# One X server and one session bus for the whole run: the window tests need both.
(cd "$build" && xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
  ctest --output-on-failure -j"$(nproc)" "$@") || status=$?
# The Windows build and its backend tests under Wine, after the Linux ones (whatever they gave,
# so that one run shows both). Its own build directory beside this one, nothing kept between runs
# but what the build directory keeps.
if [[ "${VOXTRELL_WITH_WINDOWS:-1}" != 0 ]]; then
  VOXTRELL_WINDOWS_BUILD_DIR="${VOXTRELL_WINDOWS_BUILD_DIR:-$build-windows}" \
    "$root/scripts/build-windows.sh" --test || status=$?
fi
exit "$status"
