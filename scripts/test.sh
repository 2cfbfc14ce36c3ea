#!/usr/bin/env bash
# One command from a fresh Debian 12 machine to a full test run: installs the
# packages (and the npm test peers), builds everything and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
WITH_TEST_TOOLS=1 "$root/scripts/install-deps.sh"
if [[ -f "$root/tests/interop/js/package-lock.json" ]]; then
  (cd "$root/tests/interop/js" && npm ci --no-audit --no-fund --loglevel=error)
fi
"$root/scripts/build.sh"
cd "${BUILD_DIR:-$root/build}"
ctest --output-on-failure --timeout 600 -j "$(nproc)"
