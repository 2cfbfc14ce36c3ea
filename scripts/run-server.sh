#!/usr/bin/env bash
# One command from a fresh Debian 12 machine to a running bootstrap node:
# installs the packages the build needs, builds `server` alone (no other
# program, no tests or benchmarks) and starts it with the given options.
#
#   scripts/run-server.sh --listen-addr 0.0.0.0 --port 51820
#
# The installation's and the build's progress go to standard error, so that
# standard output carries the node's own lines alone. BUILD_DIR and BUILD_TYPE
# work as in scripts/build.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}

"$root/scripts/install-deps.sh" >&2
BUILD_DIR="$build_dir" "$root/scripts/build.sh" --program server >&2
exec "$build_dir/server" "$@"
