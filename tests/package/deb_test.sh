#!/usr/bin/env bash
# The Debian package, checked without installing it: cpack on the existing build, its control fields
# and contents, lintian (no errors, no program without a manual page), systemd-analyze verify on both
# units, then the unpacked tree runs the units' chain (quon_proc, then start-services, which runs
# `quon_indexer --start`) on temporary sockets and directories up to "started", stops it, and nothing
# of it is left running.
# Usage: deb_test.sh BUILD_DIR. Exits 77 (skipped) when a tool it needs is missing.
set -euo pipefail
build=$1

# Bounds of the waits below, in tenths of a second.
readonly stop_wait_tenths=300

for tool in cpack dpkg-deb lintian systemd-analyze; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done

tmp=$(mktemp -d)
proc_pid=
cleanup() {
  if [[ -n $proc_pid ]] && kill -0 "$proc_pid" 2>/dev/null; then kill -KILL "$proc_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack"; }
deb=$tmp/pkg/quon-indexer_${version}_${arch}.deb
[[ -f $deb ]] || fail "no $deb; cpack made: $(ls "$tmp/pkg")"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == quon-indexer ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version), the project is $version"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture: $(field Architecture)"
[[ $(field Maintainer) == *@* ]] || fail "Maintainer: $(field Maintainer)"
[[ -n $(field Description) ]] || fail "no Description"
depends=$(field Depends)
for dep in adduser libc6 libxapian; do
  [[ $depends == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done

# Contents: every file with its mode, nothing outside the expected roots.
listing=$(dpkg-deb -c "$deb")
expect() {
  local mode=$1 path=$2
  grep -qE "^$mode [^ ]+ +[0-9]+ [0-9-]+ [0-9:]+ \./$path\$" <<<"$listing" || fail "no $path with mode $mode"
}
for p in quon_indexer quon_indexer_ctl quon_indexer_server quon_indexer_ui quon_proc; do
  expect -rwxr-xr-x "usr/bin/$p"
  expect -rw-r--r-- "usr/share/man/man1/$p.1.gz"
  expect -rw-r--r-- "usr/share/bash-completion/completions/$p"
  expect -rw-r--r-- "usr/share/zsh/vendor-completions/_$p"
  expect -rw-r--r-- "usr/share/fish/vendor_completions.d/$p.fish"
done
expect -rw-r--r-- lib/systemd/system/quon-indexer.service
expect -rw-r--r-- usr/lib/systemd/user/quon-indexer.service
expect -rwxr-xr-x usr/libexec/quon-indexer/start-services
for p in define node-server node-replicate-server; do expect -rwxr-xr-x "usr/libexec/quon-indexer/cluster/$p"; done
expect -rw-r--r-- etc/quon-indexer/environment
for doc in copyright changelog.gz README.md service.md methods.md cluster.md quon_indexer_ctl.md quon_proc.md; do
  expect -rw-r--r-- "usr/share/doc/quon-indexer/$doc"
done
stray=$(awk '{print $6}' <<<"$listing" | grep -vE '^\./(etc/(quon-indexer/.*)?|lib/(systemd/.*)?|usr/.*)?$' || true)
[[ -z $stray ]] || fail "paths outside /usr, /lib/systemd and /etc/quon-indexer: $stray"

# Maintainer scripts: the user made on configure, removed with the data on purge.
dpkg-deb -e "$deb" "$tmp/control"
for s in postinst prerm postrm; do
  [[ -x $tmp/control/$s ]] || fail "no executable $s"
  sh -n "$tmp/control/$s" || fail "$s is not valid sh"
done
grep -q 'adduser --system' "$tmp/control/postinst" || fail "postinst creates no system user"
grep -q 'deluser --system' "$tmp/control/postrm" || fail "postrm removes no system user"
grep -q 'rm -rf /var/lib/quon-indexer' "$tmp/control/postrm" || fail "postrm keeps the data on purge"
[[ $(<"$tmp/control/conffiles") == /etc/quon-indexer/environment ]] || fail "conffiles: $(<"$tmp/control/conffiles")"

# lintian: errors fail, and so does a program without a manual page; other warnings are shown.
lintian_out=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' || true)
[[ -z $lintian_out ]] || echo "lintian: $lintian_out"
if grep -q '^E:' <<<"$lintian_out"; then fail "lintian reports errors"; fi
if grep -q 'no-manual-page' <<<"$lintian_out"; then fail "programs without a manual page"; fi

# The units. They name /usr/bin and /usr/libexec, which are not installed here: the checked copies
# point into the unpacked tree. Any line systemd-analyze prints is a problem.
root=$tmp/root
dpkg-deb -x "$deb" "$root"
verify_unit() {
  local unit=$1 copy=$2
  shift 2
  mkdir -p "$(dirname "$copy")"
  sed "s#/usr/bin/#$root/usr/bin/#g; s#/usr/libexec/#$root/usr/libexec/#g" "$unit" >"$copy"
  local out
  out=$(systemd-analyze "$@" verify --man=no "$copy" 2>&1) || fail "systemd-analyze verify $unit: $out"
  [[ -z $out ]] || fail "systemd-analyze verify $unit: $out"
}
verify_unit "$root/lib/systemd/system/quon-indexer.service" "$tmp/units/system/quon-indexer.service"
mkdir -m 700 "$tmp/xdg"
XDG_RUNTIME_DIR=$tmp/xdg verify_unit "$root/usr/lib/systemd/user/quon-indexer.service" \
  "$tmp/units/user/quon-indexer.service" --user

# The chain the units run, from the unpacked tree, with the system unit's own Environment= lines,
# its /var/lib and /run directories moved into this test's. The UI's web port is the kernel's choice.
mkdir -m 700 "$tmp/run" "$tmp/state"
unset QUON_PROC_SOCKET QUON_SOCKET_DIR QUON_PROC_STATE_DIR QUON_DATA_DIR QUON_UI_STATE_DIR QUON_LOG
while IFS= read -r line; do
  assignment=${line#Environment=}
  assignment=${assignment//\/var\/lib\/quon-indexer/$tmp/state}
  assignment=${assignment//\/run\/quon-indexer/$tmp/run}
  export "${assignment?}"
done < <(grep '^Environment=' "$root/lib/systemd/system/quon-indexer.service")
export QUON_UI_LISTEN=127.0.0.1:0
for v in QUON_SOCKET_DIR QUON_PROC_STATE_DIR QUON_DATA_DIR QUON_UI_STATE_DIR HOME; do
  [[ ${!v-} == "$tmp/"* ]] || fail "the system unit does not set $v under /run/quon-indexer or /var/lib/quon-indexer"
done
"$root/usr/bin/quon_proc" >"$tmp/quon_proc.log" 2>&1 &
proc_pid=$!
started_at=$(date +%s%N)
start_out=$("$root/usr/libexec/quon-indexer/start-services" 2>&1) ||
  { cat "$tmp/quon_proc.log" >&2; fail "start-services: $start_out"; }
took_ms=$((($(date +%s%N) - started_at) / 1000000))
grep -q 'quon_indexer started successfully' <<<"$start_out" || fail "start-services said: $start_out"
echo "the unpacked package reached \"started\" in $took_ms ms"
"$root/usr/bin/quon_indexer" health >/dev/null || fail "the unpacked server does not answer health"
# Everything it keeps is where the unit put it.
for path in "$tmp/run/quon_proc/rpc.sock" "$tmp/run/quon_indexer/rpc.sock" "$tmp/run/quon_indexer/ui.sock" \
  "$QUON_PROC_STATE_DIR/state.json" "$QUON_DATA_DIR" "$QUON_UI_STATE_DIR/token"; do
  [[ -e $path ]] || fail "no $path: $(find "$tmp/run" "$tmp/state" | head -30)"
done
[[ ! -e $HOME/quon ]] || fail "something went to the defaults under HOME: $(find "$HOME/quon" | head)"

stop_out=$("$root/usr/bin/quon_indexer" --stop 2>&1) || fail "--stop: $stop_out"
grep -q 'stopped successfully' <<<"$stop_out" || fail "--stop said: $stop_out"

# A start that fails makes the unit fail with the status report in its journal.
rm "$root/usr/bin/quon_indexer_ui"
if failed_out=$("$root/usr/libexec/quon-indexer/start-services" 2>&1); then
  fail "start-services succeeded without the UI: $failed_out"
fi
grep -q '^supervisor  quon_proc' <<<"$failed_out" || fail "no status report after a failed start: $failed_out"
grep -q 'quon_indexer_ui' <<<"$failed_out" || fail "the failed start does not name the UI: $failed_out"
kill -TERM "$proc_pid"
for ((i = 0; i < stop_wait_tenths; i++)); do
  kill -0 "$proc_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$proc_pid" 2>/dev/null && fail "quon_proc did not stop within $((stop_wait_tenths / 10)) s of SIGTERM"
wait "$proc_pid" || fail "quon_proc exited with $?"
proc_pid=
# Nothing started from the unpacked tree is left.
for exe in /proc/[0-9]*/exe; do
  target=$(readlink "$exe" 2>/dev/null) || continue
  [[ $target == "$root"/* ]] && fail "still running: ${exe%/exe} ($target)"
done
echo "package $deb: contents, lintian, units and the unpacked --start chain are good"
