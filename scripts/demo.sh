#!/usr/bin/env bash
# Builds guestkeeper, the VBoxManage simulator and quarn-client, then runs the demo job of
# examples/demo end to end: a first run that checkpoints, a quit, a restart from the snapshot
# and completion. Clocks run 20 times faster under faketime so that the demo takes about two
# minutes instead of twenty.
# With --qemu the demo job of examples/demo-qemu runs on a real guest under QEMU instead, in real
# time (about a minute and a half under TCG): the same cycle, the project's test image as guest.
# Usage: bash scripts/demo.sh [--qemu] [--log] [--keep]
#   --qemu  the real guest under QEMU (installs QEMU and the image tools with apt-get as root)
#   --log   print the job log (the slot's stderr.txt) at the end
#   --keep  keep the work folder (slot, simulator state) and print its path
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
show_log=0
keep=0
qemu=0
for arg in "$@"; do
  case "$arg" in
    --qemu) qemu=1 ;;
    --log) show_log=1 ;;
    --keep) keep=1 ;;
    *) echo "usage: bash scripts/demo.sh [--qemu] [--log] [--keep]" >&2; exit 2 ;;
  esac
done

if [ "$qemu" = 1 ]; then
  exec bash "$here/scripts/demo-qemu.sh" "$@"
fi

# shellcheck source=need-packages.sh
. "$here/scripts/need-packages.sh"
# The compiler and CMake are a must; without the JSON library the demo builds without the QEMU
# backend, which it does not use; without faketime it runs in real time.
if ! command -v cmake >/dev/null 2>&1 || ! command -v c++ >/dev/null 2>&1; then
  gk_need_packages "the demo" cmake make g++ || exit 1
fi
qemu_backend=ON
if ! gk_need_packages "the QEMU backend" nlohmann-json3-dev; then
  echo "building without the QEMU backend (-DGK_QEMU=OFF); the demo does not need it"
  qemu_backend=OFF
fi
command -v faketime >/dev/null 2>&1 || gk_need_packages "the demo's sped-up clocks" faketime || true

build="$here/build"
echo "building in $build ..."
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGK_QEMU=$qemu_backend >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target guestkeeper quarn_client vboxmanage_sim >/dev/null

work=$(mktemp -d /tmp/guestkeeper-demo-XXXXXX)
cleanup() {
  # The simulator's VM processes watch their state folder and end when it goes.
  if [ "$keep" = 0 ]; then rm -rf "$work"; else echo "work folder kept: $work"; fi
}
trap cleanup EXIT

export VBOX_USER_HOME="$work/vbox"
export PATH="$build/sim-bin:$PATH"
mkdir -p "$VBOX_USER_HOME"

# A faketime wrapper that was killed leaves files named after its pid, which make a new wrapper
# of the same pid refuse to start.
for f in /dev/shm/sem.faketime_sem_* /dev/shm/faketime_shm_*; do
  [ -e "$f" ] && ! kill -0 "${f##*_}" 2>/dev/null && rm -f "$f"
done

speed=()
if command -v faketime >/dev/null 2>&1; then
  speed=(faketime -f "+0 x20")
else
  echo "faketime is not installed: the demo runs in real time (about 20 minutes)"
fi

status=0
"${speed[@]}" "$build/bin/quarn-client" --job "$here/examples/demo/job" --slot "$work/slot" \
  --script "$here/examples/demo/control.txt" --restart-delay 2 --summary "$work/summary.txt" \
  -- "$build/bin/guestkeeper" || status=$?

if [ "$show_log" = 1 ] && [ -f "$work/slot/stderr.txt" ]; then
  echo
  echo "---- job log (slot/stderr.txt) ----"
  cat "$work/slot/stderr.txt"
fi
exit $status
