#!/usr/bin/env bash
# Configure, build and run every test.
# Usage: bash scripts/test.sh [BUILD_DIR] [extra cmake options...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
shift || true
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j "$jobs"
# GK_CTEST_EXCLUDE: a regular expression of tests to leave out.
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300 \
  ${GK_CTEST_EXCLUDE:+-E "$GK_CTEST_EXCLUDE"}
