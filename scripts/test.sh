#!/usr/bin/env bash
# Configure, build and run every test. As root on Debian it first installs what is missing with
# apt-get (scripts/need-packages.sh); otherwise it says what is missing.
# Usage: bash scripts/test.sh [BUILD_DIR] [extra cmake options...]
#   -DGK_QEMU=OFF among the options builds without the QEMU backend and its tests.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
shift || true
jobs=$(nproc 2>/dev/null || echo 2)
# Most tests wait in real time (whole jobs, guests that boot) on a fraction of a core, so on a
# machine with few cores more of them run at once than it has cores. GK_TEST_JOBS overrides it.
test_jobs=${GK_TEST_JOBS:-$((jobs > 8 ? jobs : 8))}

qemu_backend=ON
for arg in "$@"; do
  case "$arg" in
    -DGK_QEMU=OFF | -DGK_QEMU:BOOL=OFF) qemu_backend=OFF ;;
  esac
done
# shellcheck source=need-packages.sh
. "$here/scripts/need-packages.sh"
needed=(cmake make g++ "${GK_TEST_PACKAGES[@]}")
[ "$qemu_backend" = OFF ] || needed+=(nlohmann-json3-dev)
if ! gk_need_packages "the tests" "${needed[@]}"; then
  [ "$qemu_backend" = OFF ] ||
    echo "  (without the JSON library: bash scripts/test.sh BUILD_DIR -DGK_QEMU=OFF)" >&2
  exit 1
fi
if [ "$qemu_backend" = ON ] &&
   ! gk_need_packages "the real-guest tests" "${GK_QEMU_GUEST_PACKAGES[@]}"; then
  echo "the real-guest tests (e2e_qemu.*) will be skipped"
fi

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGK_QEMU=ON "$@" >/dev/null
cmake --build "$build" -j "$jobs"
# A real guest keeps a core busy while it boots: as many at once as there are cores, and no
# fewer than the four that one test starts together.
guests=$((jobs > 4 ? jobs : 4))
printf '{"version": {"major": 1, "minor": 0}, "local": [{"guests": [{"id": "0", "slots": %d}]}]}\n' \
  "$guests" >"$build/guest-places.json"
# GK_CTEST_EXCLUDE: a regular expression of tests to leave out.
ctest --test-dir "$build" -j "$test_jobs" --resource-spec-file "$build/guest-places.json" \
  --output-on-failure --timeout 300 \
  ${GK_CTEST_EXCLUDE:+-E "$GK_CTEST_EXCLUDE"}
