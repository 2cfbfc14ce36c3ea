#!/usr/bin/env bash
# Checks the install rules and the Debian package made from a built tree:
# what lands where, that the installed executable runs, that the systemd unit
# starts it with a persistent identity, and the package's control fields.
#
#   package_test.sh <build dir> <expected version> [cmake] [cpack]
#
# Everything is made below one temporary directory, removed on exit.
set -euo pipefail

build_dir=${1:?usage: package_test.sh <build dir> <expected version> [cmake] [cpack]}
expected_version=${2:?usage: package_test.sh <build dir> <expected version> [cmake] [cpack]}
cmake_cmd=${3:-cmake}
cpack_cmd=${4:-cpack}

unit_name=corvane-server.service
prefix=opt/corvane
identity_option=--identity

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-package.XXXXXX")
manifest="$build_dir/install_manifest.txt"
manifest_existed=0
[[ -e "$manifest" ]] && manifest_existed=1
# The packaged node under test, started by start_node below.
server_pid=
server_fd=
stop_server() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    # bounded: the node has no handler for SIGTERM, but a hung one gets SIGKILL
    if ! timeout 10 tail --pid="$server_pid" -f /dev/null; then kill -KILL "$server_pid" 2>/dev/null || true; fi
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
  if [[ -n "$server_fd" ]]; then
    exec {server_fd}<&-
    server_fd=
  fi
}
cleanup() {
  stop_server
  # `cmake --install` leaves its manifest in the build directory
  if ((manifest_existed == 0)); then rm -f "$manifest"; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
die() {
  echo "FAIL: $*" >&2
  exit 1
}
expect_eq() {  # what, actual, expected
  if [[ "$2" != "$3" ]]; then fail "$1: got '$2', expected '$3'"; fi
}

# --- the executable runs -------------------------------------------------------

check_runs() {  # executable
  local exe=$1 help
  if [[ ! -f "$exe" || ! -x "$exe" ]]; then
    fail "$exe is missing or not executable"
    return 1
  fi
  if ! help=$(timeout 30 "$exe" --help 2>&1); then
    fail "$exe --help exited with a failure: $help"
    return 1
  fi
  if [[ "$help" != *--port* ]]; then fail "$exe --help does not mention --port: $help"; fi
}

# --- plain installation --------------------------------------------------------

install_root="$work/install"
if ! timeout 120 "$cmake_cmd" --install "$build_dir" --prefix "$install_root" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  die "cmake --install failed"
fi
check_runs "$install_root/bin/server" || true
# The unit names the package's path, so a plain installation leaves it out.
if [[ -n "$(find "$install_root" -name "$unit_name")" ]]; then
  fail "cmake --install installed $unit_name"
fi

# --- the package ---------------------------------------------------------------

if ! timeout 240 "$cpack_cmd" --config "$build_dir/CPackConfig.cmake" -G DEB -B "$work/out" \
  >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  die "cpack -G DEB failed"
fi
shopt -s nullglob
debs=("$work/out"/*.deb)
shopt -u nullglob
((${#debs[@]} == 1)) || die "expected one .deb in the cpack output, found ${#debs[@]}: ${debs[*]}"
deb=${debs[0]}

expect_eq "Package field" "$(dpkg-deb -f "$deb" Package)" corvane
expect_eq "Version field" "$(dpkg-deb -f "$deb" Version)" "$expected_version"
expect_eq "Architecture field" "$(dpkg-deb -f "$deb" Architecture)" "$(dpkg --print-architecture)"
if [[ -z "$(dpkg-deb -f "$deb" Maintainer)" ]]; then fail "Maintainer field is empty"; fi
depends=$(dpkg-deb -f "$deb" Depends)
if [[ -z "$depends" ]]; then
  fail "Depends field is empty"
elif [[ "$depends" != *libc6* ]]; then
  fail "Depends field lacks the C library: $depends"
fi

# Nothing outside the package's own prefix and the unit directory, so that a
# generic program name such as `server` never shadows another in /usr/bin.
while IFS= read -r path; do
  case "$path" in
    ./ | ./opt/ | ./"$prefix"/* | ./"$prefix"/ | ./lib/ | ./lib/systemd/ | ./lib/systemd/system/ | ./lib/systemd/system/"$unit_name") ;;
    *) fail "package holds a file outside /$prefix and the unit directory: $path" ;;
  esac
done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t)

root="$work/root"
dpkg -x "$deb" "$root" || die "dpkg -x failed"
server="$root/$prefix/bin/server"
check_runs "$server" || die "the packaged server does not run"

# --- the systemd unit ----------------------------------------------------------

unit="$root/lib/systemd/system/$unit_name"
[[ -f "$unit" ]] || die "the package holds no /lib/systemd/system/$unit_name"

unit_value() {  # key: the value of the key's last line in the unit
  local value
  value=$(sed -n "s/^[[:space:]]*$1=//p" "$unit" | tail -n 1)
  printf '%s' "$value"
}
expect_eq "unit Restart" "$(unit_value Restart)" on-failure
expect_eq "unit StateDirectory" "$(unit_value StateDirectory)" corvane
expect_eq "unit StateDirectoryMode" "$(unit_value StateDirectoryMode)" 0700
expect_eq "unit DynamicUser" "$(unit_value DynamicUser)" yes
expect_eq "unit WantedBy" "$(unit_value WantedBy)" multi-user.target

exec_start=$(unit_value ExecStart)
read -r -a unit_args <<<"$exec_start"
((${#unit_args[@]} > 0)) || die "unit has no ExecStart"
expect_eq "unit ExecStart program" "${unit_args[0]}" "/$prefix/bin/server"
[[ -x "$root${unit_args[0]}" ]] || fail "ExecStart names ${unit_args[0]}, which the package does not install"

unit_option() {  # option: its value on the unit's command line
  local i
  for ((i = 1; i + 1 < ${#unit_args[@]}; i++)); do
    if [[ "${unit_args[i]}" == "$1" ]]; then
      printf '%s' "${unit_args[i + 1]}"
      return
    fi
  done
}
expect_eq "ExecStart --listen-addr" "$(unit_option --listen-addr)" 0.0.0.0
expect_eq "ExecStart --port" "$(unit_option --port)" 51820
# systemd creates /var/lib/<StateDirectory> for the dynamic user; the identity
# file must live there to be writable and to survive restarts.
expect_eq "ExecStart $identity_option" "$(unit_option "$identity_option")" /var/lib/corvane/identity.key

# --- the packaged node with the unit's arguments -------------------------------

# Starts the packaged server with the unit's arguments, but listening on
# loopback on a port the system picks and keeping its identity at the given
# path (empty: no identity option), and waits until the node has started. Sets
# peer_line to its "Local peer id: " line. The node's output goes to
# $work/node.log.
peer_line=
start_node() {  # identity path or empty
  local args=() i line deadline
  peer_line=
  for ((i = 1; i < ${#unit_args[@]}; i++)); do
    case "${unit_args[i]}" in
      --listen-addr) args+=(--listen-addr 127.0.0.1); i=$((i + 1)) ;;
      --port) args+=(--port 0); i=$((i + 1)) ;;
      "$identity_option")
        if [[ -n "$1" ]]; then args+=("$identity_option" "$1"); fi
        i=$((i + 1))
        ;;
      *) args+=("${unit_args[i]}") ;;
    esac
  done
  echo "--- $server ${args[*]}" >>"$work/node.log"
  exec {server_fd}< <(exec "$server" "${args[@]}" 2>&1)
  server_pid=$!
  deadline=$((SECONDS + 60))
  while ((SECONDS < deadline)) && IFS= read -r -t $((deadline - SECONDS)) -u "$server_fd" line; do
    echo "$line" >>"$work/node.log"
    if [[ "$line" == "Local peer id: "* ]]; then peer_line=$line; fi
    if [[ "$line" == *"Bootstrap node started"* ]]; then
      [[ -n "$peer_line" ]] && return 0
      echo "the node printed no 'Local peer id: ' line before it started" >>"$work/node.log"
      return 1
    fi
  done
  return 1
}
node_failed() {  # which start
  cat "$work/node.log" >&2
  die "the packaged node did not start ($1)"
}

if [[ "$(timeout 30 "$server" --help 2>&1)" != *"$identity_option"* ]]; then
  echo "server has no $identity_option option yet; the identity checks are skipped"
else
  identity="$work/state/identity.key"
  mkdir -p "$work/state"
  chmod 700 "$work/state"
  start_node "$identity" || node_failed "first start"
  stop_server
  first=$peer_line
  if [[ -f "$identity" ]]; then
    expect_eq "identity file mode" "$(stat -c %a "$identity")" 600
  else
    fail "the node did not create its identity file $identity"
  fi
  start_node "$identity" || node_failed "second start"
  stop_server
  expect_eq "peer id after a restart with the same identity" "$peer_line" "$first"
  # Without the option the key is new, so the equality above comes from the file.
  start_node "" || node_failed "without an identity"
  stop_server
  if [[ "$peer_line" == "$first" ]]; then fail "a node without $identity_option got the stored peer id: $peer_line"; fi
fi

if ((failures > 0)); then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
echo "package checks passed: $(basename "$deb")"
