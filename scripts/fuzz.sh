#!/usr/bin/env bash
# Builds the libFuzzer targets with AddressSanitizer and
# UndefinedBehaviorSanitizer into their own build directory and runs one
# target for a bounded time.
#
#   scripts/fuzz.sh <target> [seconds] [extra libFuzzer options...]
#   scripts/fuzz.sh command_fuzz 300
#
# Targets are the fuzz/<target>.cpp files. Seeds come from fuzz/seeds/<target>/
# and a dictionary from fuzz/dicts/<target>.dict when present; inputs the
# fuzzer finds are kept in <build dir>/corpus/<target>/, crashes in
# <build dir>/artifacts/<target>/. The exit status is non-zero when the
# fuzzer found a failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?usage: scripts/fuzz.sh <target> [seconds] [libFuzzer options...]}
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : 1 ))
build_dir=${FUZZ_BUILD_DIR:-$root/build-fuzz}

if [[ ! -f "$root/fuzz/$target.cpp" ]]; then
  echo "No fuzz target $target (expected fuzz/$target.cpp)" >&2
  exit 2
fi
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "Seconds must be a whole number, got $seconds" >&2
  exit 2
fi

# clang and its fuzzer runtime; apt's progress would mix with the fuzzer's output.
WITH_FUZZ=1 "$root/scripts/install-deps.sh" >&2

# UBSan's "function" check makes clang 14 fail on coroutine code ("Cannot
# represent a difference across sections"); the other checks stay on.
instrument="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=all -fno-omit-frame-pointer"
CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S "$root" -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVANE_BUILD_FUZZ=ON -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$instrument" -DCMAKE_CXX_FLAGS="$instrument" >/dev/null
cmake --build "$build_dir" --target "$target"

corpus="$build_dir/corpus/$target"
artifacts="$build_dir/artifacts/$target"
mkdir -p "$corpus" "$artifacts"
args=(-max_total_time="$seconds" -artifact_prefix="$artifacts/" -print_final_stats=1)
if [[ -f "$root/fuzz/dicts/$target.dict" ]]; then
  args+=(-dict="$root/fuzz/dicts/$target.dict")
fi
seeds=()
if [[ -d "$root/fuzz/seeds/$target" ]]; then
  seeds=("$root/fuzz/seeds/$target")
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
start=$(date +%s)
status=0
"$build_dir/fuzz/$target" "${args[@]}" "$@" "$corpus" "${seeds[@]}" || status=$?
echo "$target ran for $(( $(date +%s) - start )) s, exit status $status"
exit "$status"
