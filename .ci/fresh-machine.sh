#!/usr/bin/env bash
# A newcomer's first try, on a machine of its own: makes a fresh Debian 12 chroot with
# debootstrap holding only what the README asks for (a compiler, CMake, git, GoogleTest), copies
# a clean clone of this repository's HEAD into it (committed work only), and runs the README's two
# commands there as root, `bash scripts/demo.sh` and then `bash scripts/test.sh`. Both must pass
# on the first try. Takes a while (the chroot, the packages the scripts install, a full build and
# every test, the real-guest ones included), so CI does not run it.
#
# Runs as root on an amd64 Debian host. The chroot runs in private mount and process namespaces:
# its mounts and processes end with it on every way out, and the chroot folder is removed
# (GK_FRESH_KEEP=1 keeps it). The logs of each step stay in the work folder it prints. A kill -9
# of this script lets the running step finish alone and leaves the work folder
# (GK_FRESH_DIR/guestkeeper-fresh-*) to be removed by hand.
# GK_FRESH_DIR is where the work folder goes (default /var/tmp); GK_DEBIAN_MIRROR overrides the
# package mirror, which is otherwise the Debian archive apt is configured with.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

fail() {
  echo "fresh-machine check failed: $*" >&2
  exit 1
}

[ "$(id -u)" = 0 ] || fail "it needs root (debootstrap, chroot, mounts)"
[ "$(dpkg --print-architecture 2>/dev/null)" = amd64 ] || fail "it needs an amd64 Debian host"
. scripts/need-packages.sh
. .ci/debian-mirror.sh
gk_need_packages "the fresh-machine check" debootstrap debian-archive-keyring git util-linux ||
  exit 1
mirror=$(debian_mirror)
[ -n "$mirror" ] || fail "no Debian mirror in apt's sources; set GK_DEBIAN_MIRROR"
revision=$(git rev-parse HEAD)
git diff --quiet HEAD || echo "note: uncommitted changes are not part of the check" >&2

work=$(mktemp -d "${GK_FRESH_DIR:-/var/tmp}/guestkeeper-fresh-XXXXXX")
root=$work/root
logs=$work/logs
mkdir -p "$root" "$logs"
cleanup() {
  local status=$?
  if [ "${GK_FRESH_KEEP:-0}" = 1 ]; then
    echo "chroot kept: $root"
  elif grep -qF " $root/" /proc/self/mountinfo || grep -qF " $root " /proc/self/mountinfo; then
    # Never delete through a mount that is still there (the host's /dev, /sys).
    echo "something is still mounted under $root: not removing it" >&2
  else
    rm -rf --one-file-system "$root"
  fi
  echo "logs: $logs"
  exit "$status"
}
step_pid=
# An interrupted step ends at once: its namespaces go with the unshare that holds them, which a
# SIGTERM would not end (it waits for its child), and it is this script's own unreaped child.
stop_step() {
  [ -z "$step_pid" ] || kill -KILL "$step_pid" 2>/dev/null || true
  [ -z "$step_pid" ] || wait "$step_pid" 2>/dev/null || true
  exit 130
}
trap cleanup EXIT
trap stop_step INT TERM

# isolated COMMAND...: the command in new mount and process namespaces: the mounts it makes and
# the processes it starts end with it.
isolated() {
  exec unshare --mount --pid --fork --kill-child "$@"
}

# step NAME isolated|in_chroot ...: runs the step in the background (so that a signal is
# handled at once) with its output in logs/NAME.log and says how long it took; on failure
# shows the log's end.
step() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "== $name ..."
  "$@" >"$logs/$name.log" 2>&1 &
  step_pid=$!
  wait "$step_pid" || status=$?
  step_pid=
  echo "   $name: $([ "$status" = 0 ] && echo passed || echo "FAILED (status $status)")" \
       "in $((SECONDS - start)) s"
  if [ "$status" != 0 ]; then
    tail -n 40 "$logs/$name.log" >&2
    fail "$name (whole log: $logs/$name.log)"
  fi
}

# What the README asks for, and nothing else.
step debootstrap isolated debootstrap --variant=minbase \
  --include=build-essential,cmake,git,libgtest-dev,libgmock-dev bookworm "$root" "$mirror"
cp /etc/resolv.conf "$root/etc/resolv.conf"
step clone isolated git clone --quiet --no-hardlinks "$top" "$root/root/guestkeeper"
git -C "$root/root/guestkeeper" checkout --quiet --detach "$revision"

# in_chroot COMMAND: runs the shell command in the chroot's clone, as root with a clean
# environment, in new mount and process namespaces with /proc, the host's /dev (with /dev/pts)
# and /sys, and a /dev/shm of its own; whatever it leaves running is killed when it ends.
# Its own /dev/shm because the faketime wrapper names its files there by pid, and the pids of a
# process namespace repeat those of the host: shared, the chroot's runs and the host's would
# take (and clean away) each other's files.
in_chroot() {
  exec unshare --mount --pid --fork --kill-child sh -c '
    mount --make-rprivate / &&
    mount -t proc proc "$1/proc" &&
    mount --rbind /dev "$1/dev" &&
    mount -t tmpfs -o mode=1777,nosuid,nodev shm "$1/dev/shm" &&
    mount --rbind /sys "$1/sys" &&
    exec chroot "$1" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      HOME=/root LANG=C.UTF-8 TERM=dumb bash -c "cd /root/guestkeeper && $2"
  ' sh "$root" "$1"
}

echo "Debian $(cat "$root/etc/debian_version") in $root, guestkeeper at $revision"
step demo in_chroot "bash scripts/demo.sh"
step test in_chroot "bash scripts/test.sh"
echo "fresh-machine check passed: both commands on the first try (in $SECONDS s)"
