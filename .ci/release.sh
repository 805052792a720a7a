#!/usr/bin/env bash
# CI for what ships: the portable static binaries for x86_64 and aarch64 with their debug files
# beside them, and a crash report of each decoded with them; a --register_only run of each against the simulator (also static) in a Debian 11
# chroot, the aarch64 pair under qemu-aarch64-static; the .deb, checked by lintian; and the
# install rules. The chroot is made once with debootstrap and kept outside the clone, in
# GK_CACHE_DIR (default ~/.cache/guestkeeper). GK_DEBIAN_MIRROR overrides the package mirror,
# which is otherwise the Debian archive that apt is configured with.
# Usage: bash .ci/release.sh [build]   (build: only the three builds, which the checks reuse)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
cache=${GK_CACHE_DIR:-$HOME/.cache/guestkeeper}

fail() {
  echo "release check failed: $*" >&2
  exit 1
}

need=()
for pkg in binutils file g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user-static \
           debootstrap debian-archive-keyring lintian dpkg-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
[ "$(dpkg --print-architecture)" = amd64 ] || fail "the chroot runs need an amd64 host"

build_id() {
  readelf -n "$1" 2>/dev/null | sed -n 's/^ *Build ID: *//p'
}

# A release binary is static and stripped, for the right machine, and its debug file beside it
# carries the same build id, the debug information and the link from the binary.
check_release_binary() {
  local bin=$1 machine=$2 info id
  info=$(file -b "$bin")
  [[ $info == *"statically linked"* ]] || fail "$bin is not statically linked: $info"
  [[ $info == *", stripped"* ]] || fail "$bin is not stripped: $info"
  readelf -h "$bin" | grep -q "Machine:.*$machine" || fail "$bin is not for $machine"
  id=$(build_id "$bin")
  [ -n "$id" ] || fail "$bin has no build id"
  [ "$(build_id "$bin.debug")" = "$id" ] || fail "$bin.debug has another build id"
  readelf -S "$bin.debug" | grep -q '\.debug_info' || fail "$bin.debug holds no debug information"
  readelf -p .gnu_debuglink "$bin" | grep -q 'guestkeeper\.debug' ||
    fail "$bin does not link to guestkeeper.debug"
  echo "$bin: $(stat -c %s "$bin") bytes, guestkeeper.debug $(stat -c %s "$bin.debug") bytes," \
       "build id $id; $(file -b "$bin" | grep -o 'for GNU/Linux [0-9.]*')"
}

# The binary's crash report names its build, and its first frame, less the load bias and decoded
# with the debug file, is the crash handler. A VBoxManage stand-in sends the crash signal to its
# caller. Prints the load bias.
check_crash_report() {
  local bin=$1 debug=$2 addr2line=$3 emulator=${4:-} dir id status=0 bias frame address function
  [[ $bin == /* ]] || bin=$top/$bin
  id=$(build_id "$bin")
  [ "$(build_id "$debug")" = "$id" ] || fail "$debug is not the debug file of $bin"
  dir=$(mktemp -d)
  mkdir "$dir/path"
  printf '#!/bin/sh\nkill -SEGV $PPID\nsleep 1\n' >"$dir/path/VBoxManage"
  chmod +x "$dir/path/VBoxManage"
  (cd "$dir" && exec env -i PATH="$dir/path:/usr/bin:/bin" HOME="$dir" timeout 60 \
    $emulator "$bin") || status=$?
  bias=$(sed -n "s/^Build ID: $id, load bias \(0x[0-9a-f]*\)$/\1/p" "$dir/stderr.txt")
  [ -n "$bias" ] || fail "the crash report of $bin (status $status) does not name build $id"
  frame=$(grep -o '\[0x[0-9a-f]*\]' "$dir/stderr.txt" | head -n 1 | tr -d '[]')
  address=$(printf '0x%x' $((frame - bias)))
  function=$("$addr2line" -f -e "$debug" "$address" | head -n 1)
  [ "$status" = 193 ] && [[ $function == quarn_catch_signal* ]] ||
    fail "crash of $bin: status $status, first frame $frame (bias $bias) decodes to '$function'"
  $emulator "$bin" --version | grep -q "^build id $id$" || fail "$bin --version names another build"
  echo "$bin: crash report with build id, first frame $frame less $bias is $function" >&2
  rm -rf "$dir"
  echo "$bias"
}

# The portable binaries have fixed addresses: a crash report decodes with the debug file alone.
check_portable_crash_report() {
  local bias
  bias=$(check_crash_report "$1" "$1.debug" "$2" "${3:-}")
  [ "$bias" = 0x0 ] || fail "$1 is loaded at $bias, not at its fixed addresses"
}

portable_build() {
  cmake --preset "$1" -B "$2" >/dev/null
  cmake --build "$2" -j "$jobs" --target guestkeeper vboxmanage_sim
}

release_builds() {
  portable_build portable "$top/build-ci-portable"
  portable_build portable-aarch64 "$top/build-ci-portable-aarch64"
  cmake --preset release -B "$top/build-ci-release" >/dev/null
  cmake --build build-ci-release -j "$jobs"
}
if [ "${1:-}" = build ]; then
  release_builds
  exit 0
fi

. .ci/debian-mirror.sh

# Debian 11, minimal, made once and kept in the cache.
bullseye_root() {
  local root=$cache/bullseye-minbase-amd64 mirror
  if [ ! -f "$root/.guestkeeper-complete" ]; then
    mirror=$(debian_mirror)
    [ -n "$mirror" ] || fail "no Debian mirror in apt's sources; set GK_DEBIAN_MIRROR"
    echo "making the Debian 11 chroot in $root (from $mirror) ..." >&2
    mkdir -p "$cache"
    rm -rf "$root" "$root.partial"
    if ! debootstrap --variant=minbase bullseye "$root.partial" "$mirror" \
        >"$cache/debootstrap.log" 2>&1; then
      tail -n 20 "$cache/debootstrap.log" >&2
      fail "debootstrap of bullseye failed (log: $cache/debootstrap.log)"
    fi
    touch "$root.partial/.guestkeeper-complete"
    mv "$root.partial" "$root"
  fi
  grep -q '^11\.' "$root/etc/debian_version" || fail "$root is not Debian 11"
  echo "$root"
}

# guestkeeper --register_only in a standalone slot of the chroot, with the simulator as
# VBoxManage, in private mount and process namespaces (nothing to unmount, no process left).
# With an emulator, both programs run under it.
smoke_run() {
  local root=$1 gk=$2 sim=$3 emulator=${4:-} work status=0 run
  work=$root/gk-smoke
  rm -rf "$work"
  mkdir -p "$work/bin" "$work/path" "$work/slot" "$work/vbox"
  cp "$gk" "$work/bin/guestkeeper"
  if [ -n "$emulator" ]; then
    cp "$(command -v "$emulator")" "$work/bin/"
    cp "$sim" "$work/bin/VBoxManage.target"
    printf '#!/bin/sh\nexec /gk-smoke/bin/%s /gk-smoke/bin/VBoxManage.target "$@"\n' "$emulator" \
      >"$work/path/VBoxManage"
    chmod +x "$work/path/VBoxManage"
    run="/gk-smoke/bin/$emulator /gk-smoke/bin/guestkeeper"
  else
    cp "$sim" "$work/path/VBoxManage"
    run=/gk-smoke/bin/guestkeeper
  fi
  cat >"$work/slot/vbox_job.xml" <<'EOF'
<vbox_job>
  <os_name>Linux26</os_name>
  <memory_size_mb>256</memory_size_mb>
  <enable_shared_directory/>
  <enable_floppyio/>
  <completion_trigger_file>completion</completion_trigger_file>
</vbox_job>
EOF
  echo "at 10 complete 0" >"$work/slot/vm_image.vdi"
  timeout 120 unshare --mount --pid --fork --kill-child sh -c '
    mount -t proc proc "$1/proc" &&
    exec chroot "$1" /usr/bin/env -i PATH=/gk-smoke/path:/usr/bin:/bin HOME=/gk-smoke \
      VBOX_USER_HOME=/gk-smoke/vbox sh -c "cd /gk-smoke/slot && exec $2 --register_only"
  ' sh "$root" "$run" || status=$?
  local log=$work/slot/stderr.txt
  if [ "$status" != 0 ] || ! grep -q 'called quarn_finish(0)' "$log" ||
     [ ! -f "$work/slot/quarn_finish_called" ] ||
     [ ! -f "$work/slot/quarn_standalone/quarn_standalone.vbox" ] ||
     ! grep -q quarn_standalone "$work/vbox/sim-registry.txt" ||
     grep -qE 'ERROR|WARNING' "$log"; then
    cat "$log" >&2 || true
    fail "register-only run of $gk ended with status $status"
  fi
  echo "$gk: --register_only in Debian $(cat "$root/etc/debian_version") finished cleanly"
  rm -rf "$work"
}

echo "== the three builds"
release_builds

echo "== portable x86_64 build"
check_release_binary build-ci-portable/bin/guestkeeper X86-64
check_portable_crash_report build-ci-portable/bin/guestkeeper addr2line

echo "== portable aarch64 build"
check_release_binary build-ci-portable-aarch64/bin/guestkeeper AArch64
check_portable_crash_report build-ci-portable-aarch64/bin/guestkeeper aarch64-linux-gnu-addr2line \
  qemu-aarch64-static

echo "== smoke runs in Debian 11"
root=$(bullseye_root)
smoke_run "$root" build-ci-portable/bin/guestkeeper build-ci-portable/sim-bin/VBoxManage
smoke_run "$root" build-ci-portable-aarch64/bin/guestkeeper \
  build-ci-portable-aarch64/sim-bin/VBoxManage qemu-aarch64-static

echo "== package"
version=$(build-ci-release/bin/guestkeeper --version | sed -n 's/^guestkeeper //p')
[ -n "$version" ] || fail "guestkeeper --version names no version"
head -n 1 packaging/debian/changelog | grep -q "^guestkeeper ($version) " ||
  fail "packaging/debian/changelog does not begin with version $version"
# A release tag names the project's version, and the changelog has its section.
tag=$(git describe --exact-match --tags --match 'v*' 2>/dev/null || true)
if [ -n "$tag" ]; then
  [ "$tag" = "v$version" ] || fail "tag $tag does not name version $version"
  grep -q "^## $version " CHANGELOG.md || fail "CHANGELOG.md has no section for $version"
fi
rm -f build-ci-release/*.deb
(cd build-ci-release && cpack -G DEB >/dev/null)
deb=build-ci-release/guestkeeper_${version}_amd64.deb
dbgsym=build-ci-release/guestkeeper-dbgsym_${version}_amd64.deb
[ -f "$deb" ] && [ -f "$dbgsym" ] || fail "cpack made no $deb and $dbgsym"
lintian --fail-on error "$deb" "$dbgsym"
echo "$deb: $(stat -c %s "$deb") bytes, $dbgsym: $(stat -c %s "$dbgsym") bytes, lintian shows no errors"

# The packaged program is stripped, and a crash report of it decodes with the debug package's
# file, found where debuggers look for it.
unpacked=$top/build-ci-release/unpacked
rm -rf "$unpacked"
dpkg-deb -x "$deb" "$unpacked"
dpkg-deb -x "$dbgsym" "$unpacked"
[[ $(file -b "$unpacked/usr/bin/guestkeeper") == *", stripped"* ]] ||
  fail "the packaged guestkeeper is not stripped"
readelf -S "$unpacked/usr/lib/debug/usr/bin/guestkeeper.debug" 2>/dev/null | grep -q '\.debug_info' ||
  fail "the debug package holds no debug information"
check_crash_report "$unpacked/usr/bin/guestkeeper" \
  "$unpacked/usr/lib/debug/usr/bin/guestkeeper.debug" addr2line >/dev/null
rm -rf "$unpacked"

# The install rules: the program (stripped), its manual page and the package's documents,
# nothing else; the debug file only as its own component.
rm -rf build-ci-release/stage
DESTDIR="$top/build-ci-release/stage" cmake --install build-ci-release >/dev/null
installed=$(cd build-ci-release/stage && find . -type f | sort | tr '\n' ' ')
expected="./usr/bin/guestkeeper ./usr/share/doc/guestkeeper/changelog.gz \
./usr/share/doc/guestkeeper/copyright ./usr/share/doc/guestkeeper/examples/vbox_job.xml \
./usr/share/doc/guestkeeper/image-guide.md.gz ./usr/share/doc/guestkeeper/job-file.md.gz \
./usr/share/man/man1/guestkeeper.1.gz "
[ "$installed" = "$expected" ] || fail "cmake --install installed: $installed"
[[ $(file -b build-ci-release/stage/usr/bin/guestkeeper) == *", stripped"* ]] ||
  fail "cmake --install installed an unstripped guestkeeper"
echo "cmake --install: $installed"
rm -rf build-ci-release/stage
DESTDIR="$top/build-ci-release/stage" cmake --install build-ci-release --component debug >/dev/null
[ -f build-ci-release/stage/usr/lib/debug/usr/bin/guestkeeper.debug ] ||
  fail "cmake --install --component debug installed no debug file"
echo "release checks passed"
