# Sourced by scripts/demo.sh, scripts/test.sh, scripts/demo-qemu.sh and .ci/run: the Debian
# packages each needs, in one place, and a function that installs the missing ones.

# Configuring and building the program, the simulator and quarn-client (the JSON library is the
# QEMU backend's; GK_QEMU=OFF builds without it).
GK_BUILD_PACKAGES=(cmake make g++ nlohmann-json3-dev)
# The tests: GoogleTest and GoogleMock, and faketime for the whole-job tests' sped-up clocks.
GK_TEST_PACKAGES=(libgtest-dev libgmock-dev faketime)
# The real-guest jobs under QEMU: QEMU itself and the tools that make the project's test image
# (tools/guest-image). Without them those tests skip.
GK_QEMU_GUEST_PACKAGES=(qemu-system-x86 qemu-utils busybox-static syslinux syslinux-common mtools
                        dosfstools fdisk cpio)

# The named packages that are not installed, one line.
gk_missing_packages() {
  local pkg missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
  done
  echo "${missing[*]}"
}

# gk_need_packages WHAT PACKAGE...: installs the missing packages with apt-get when it can (root,
# apt-get present); otherwise, or when apt-get fails, says which ones WHAT needs and returns 1.
# Without dpkg (not Debian) it cannot tell and returns 0.
gk_need_packages() {
  local what=$1 missing
  shift
  if ! command -v dpkg-query >/dev/null 2>&1; then
    # Not Debian: the build itself says what it cannot find.
    echo "no dpkg to check for the packages $what needs ($*): assuming they are installed" >&2
    return 0
  fi
  missing=$(gk_missing_packages "$@")
  [ -n "$missing" ] || return 0
  if [ "$(id -u)" != 0 ]; then
    echo "$what needs these packages, which are not installed: $missing" >&2
    echo "  install them as root: apt-get install $missing" >&2
    return 1
  fi
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "$what needs these packages, which are not installed, and there is no apt-get: $missing" >&2
    return 1
  fi
  echo "installing for $what: $missing"
  # shellcheck disable=SC2086 # one word per package
  if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
      --no-install-recommends $missing; } >/dev/null; then
    echo "$what: apt-get could not install: $missing" >&2
    return 1
  fi
}
