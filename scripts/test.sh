#!/usr/bin/env bash
# One command from a fresh Debian 12 machine to a full test run: installs the
# packages (and the npm test peers), builds everything and runs every test.
# BUILD_DIR and BUILD_TYPE work as in scripts/build.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
WITH_TESTS=1 WITH_TEST_TOOLS=1 "$root/scripts/install-deps.sh"
if [[ -f "$root/tests/interop/js/package-lock.json" ]]; then
  (cd "$root/tests/interop/js" && npm ci --no-audit --no-fund --loglevel=error)
fi
# The build directory may have been configured by the run command, which
# switches tests and benchmarks off; a test run always switches them on.
"$root/scripts/build.sh" -DCORVANE_BUILD_TESTS=ON -DCORVANE_BUILD_BENCH=ON
cd "${BUILD_DIR:-$root/build}"
ctest --output-on-failure --timeout 600 -j "$(nproc)"
