#!/usr/bin/env bash
# Installs the Debian packages the build needs. Does nothing when they are all
# present, so it is cheap to call before every build.
#
#   scripts/install-deps.sh                    what building the programs needs
#   WITH_TESTS=1 scripts/install-deps.sh       also the test and benchmark libraries
#   WITH_TEST_TOOLS=1 scripts/install-deps.sh  also the test libraries and the
#                                              tools of the interop and fuzz runs
#   WITH_FUZZ=1 scripts/install-deps.sh        also clang and its sanitizer and
#                                              libFuzzer runtimes (scripts/fuzz.sh)
#
# apt's progress goes to standard output; callers that keep standard output
# for something else redirect it.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libasio-dev libssl-dev libgnutls28-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev
  libprotobuf-dev protobuf-compiler nlohmann-json3-dev libcli11-dev uuid-dev
  libcpp-httplib-dev
)
if [[ "${WITH_TESTS:-0}" == 1 || "${WITH_TEST_TOOLS:-0}" == 1 ]]; then
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev)
fi
if [[ "${WITH_TEST_TOOLS:-0}" == 1 ]]; then
  packages+=(nodejs npm clang libclang-rt-14-dev iproute2 nftables chromium)
fi
if [[ "${WITH_FUZZ:-0}" == 1 ]]; then
  packages+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    # node and npm may come from outside Debian's packages; a working binary is enough
    if [[ "$p" == nodejs || "$p" == npm ]] && command -v "${p/nodejs/node}" >/dev/null 2>&1; then
      continue
    fi
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "Error: these packages are missing and sudo is not available: ${missing[*]}" >&2
    echo "Install them as root (apt-get install ${missing[*]}) or run this script as root." >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi
"${sudo_cmd[@]}" apt-get update
# sudo drops the caller's environment, so the frontend is set behind it
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
echo "Packages installed."
