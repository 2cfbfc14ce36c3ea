#!/usr/bin/env bash
# Configures and builds the project.
#
#   scripts/build.sh [cmake options...]             everything: programs, tests, benchmarks
#   scripts/build.sh --programs [cmake options...]  the programs alone, no tests or benchmarks
#   scripts/build.sh --program NAME [options...]    one program alone (server, listener, ...)
#
# BUILD_DIR (default: build/) and BUILD_TYPE (default: RelWithDebInfo) choose
# the build directory and the build type; further options go to the configure
# step and override the ones set here.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}

# The programs a user runs. A new program joins this list and the install list
# in cmake/Packaging.cmake.
programs=(server listener shard_listener dialer monitor)

targets=()
if [[ "${1:-}" == --program ]]; then
  # One program alone: the run command builds only what it starts.
  [[ -n "${2:-}" ]] || { echo "usage: scripts/build.sh --program NAME [cmake options...]" >&2; exit 2; }
  programs=("$2")
  shift 2
  set -- --programs "$@"
fi
if [[ "${1:-}" == --programs ]]; then
  shift
  options=(-DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF)
  targets=(--target "${programs[@]}")
  what="${programs[*]} (without tests and benchmarks)"
else
  # The options are set on every run because the cache keeps whatever an
  # earlier run chose, and the programs-only build switches them off.
  options=(-DCORVANE_BUILD_TESTS=ON -DCORVANE_BUILD_BENCH=ON)
  what="everything (programs, tests and benchmarks)"
fi

cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  "${options[@]}" "$@"
echo "Building $what in $build_dir" >&2
cmake --build "$build_dir" "${targets[@]}"
