# Sourced by .ci/release.sh and .ci/fresh-machine.sh: the Debian archive that a chroot made with
# debootstrap takes its packages from.

# GK_DEBIAN_MIRROR, or else the first Debian archive that apt uses (not the security one).
debian_mirror() {
  if [ -n "${GK_DEBIAN_MIRROR:-}" ]; then
    echo "$GK_DEBIAN_MIRROR"
    return
  fi
  {
    awk '/^URIs:/ { for (i = 2; i <= NF; i++) print $i }' /etc/apt/sources.list.d/*.sources \
      2>/dev/null || true
    awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }' \
      /etc/apt/sources.list 2>/dev/null || true
  } | grep -E '/debian/?$' | head -n 1
}
