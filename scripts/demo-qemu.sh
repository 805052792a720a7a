#!/usr/bin/env bash
# The demo on a real guest (scripts/demo.sh --qemu): builds guestkeeper and quarn-client, makes
# sure of QEMU and the test image (built once per recipe, cached outside the clone), then runs
# examples/demo-qemu through quarn-client with real clocks: a first run that checkpoints, a quit,
# a restart that restores the snapshot, and completion, with the live progress line.
# Usage: bash scripts/demo-qemu.sh [--log] [--keep]   (normally through scripts/demo.sh --qemu)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
show_log=0
keep=0
for arg in "$@"; do
  case "$arg" in
    --qemu) ;;
    --log) show_log=1 ;;
    --keep) keep=1 ;;
    *) echo "usage: bash scripts/demo.sh --qemu [--log] [--keep]" >&2; exit 2 ;;
  esac
done

# shellcheck source=need-packages.sh
. "$here/scripts/need-packages.sh"
gk_need_packages "the QEMU demo" "${GK_BUILD_PACKAGES[@]}" "${GK_QEMU_GUEST_PACKAGES[@]}" || exit 1

build="$here/build"
echo "building in $build ..."
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGK_QEMU=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target guestkeeper quarn_client >/dev/null
echo "guest image ..."
bash "$here/tools/guest-image/cached-image.sh" "$build/qemu-guest" >/dev/null

work=$(mktemp -d /tmp/guestkeeper-demo-qemu-XXXXXX)
cleanup() {
  # A QEMU still running from the slot (an interrupted demo) goes with it.
  for pidfile in "$work"/slot/quarn_*/qemu.pid; do
    [ -f "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    # Only the QEMU of this slot: a pid file can outlive its process.
    if grep -qa "$work/slot" "/proc/$pid/cmdline" 2>/dev/null; then kill -9 "$pid"; fi
  done
  if [ "$keep" = 0 ]; then rm -rf "$work"; else echo "work folder kept: $work"; fi
}
trap cleanup EXIT

# The slot is prepared here: the image's time stamp at the epoch fixes guestkeeper's random
# first-checkpoint offset, so that the first checkpoint comes before the client's quit.
mkdir -p "$work/slot"
cp "$here/examples/demo-qemu/vbox_job.xml" "$work/slot/"
cp "$(readlink -f "$build/qemu-guest/vm_image.vdi")" "$work/slot/vm_image.vdi"
touch -d @0 "$work/slot/vm_image.vdi"
scenario=$(tr -d ' \n' < "$here/examples/demo-qemu/guest-scenario.txt")

status=0
"$build/bin/quarn-client" --slot "$work/slot" --script "$here/examples/demo-qemu/control.txt" \
  --restart-delay 2 --checkpoint-period 10 --set "wu_name=gkguest:$scenario" \
  --summary "$work/summary.txt" -- "$build/bin/guestkeeper" || status=$?

if [ "$show_log" = 1 ] && [ -f "$work/slot/stderr.txt" ]; then
  echo
  echo "---- job log (slot/stderr.txt) ----"
  cat "$work/slot/stderr.txt"
fi
exit $status
