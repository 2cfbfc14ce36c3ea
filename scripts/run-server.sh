#!/usr/bin/env bash
# One command from a fresh Debian 12 machine to a running bootstrap node:
# installs what is missing, builds, and starts `server` with the given options.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" >/dev/null
exec "${BUILD_DIR:-$root/build}/server" "$@"
