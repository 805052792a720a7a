#!/usr/bin/env bash
# Makes DESTDIR/vm_image.vdi the test guest of the current recipe, building it only when the
# cache has no image for this recipe yet. The cache key is the checksum of the recipe's files
# and of the kernel and busybox package versions it takes; the cache lives outside the clone,
# in ${GK_GUEST_IMAGE_CACHE:-~/.cache/guestkeeper/guest-image}.
#
# Usage: cached-image.sh DESTDIR        Exit status 77 (skipped) when a needed tool is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 1 ] || { echo "usage: cached-image.sh DESTDIR" >&2; exit 2; }
dest=$1

for tool in apt-cache apt-get dpkg-deb cpio gzip sfdisk mkfs.fat mcopy syslinux qemu-img sha256sum; do
  command -v "$tool" >/dev/null 2>&1 || { echo "cached-image.sh: $tool is missing" >&2; exit 77; }
done
[ -f /usr/lib/syslinux/mbr/mbr.bin ] || { echo "cached-image.sh: syslinux's MBR is missing" >&2; exit 77; }

versions=$(apt-cache show --no-all-versions linux-image-amd64 busybox-static 2>/dev/null |
  grep -E '^(Package|Version|Depends):' || true)
key=$( (cd "$here" && cat make-image.sh guest/*; echo "$versions") | sha256sum | cut -c1-16)
cache=${GK_GUEST_IMAGE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/guestkeeper/guest-image}
image=$cache/$key/vm_image.vdi
if [ ! -f "$image" ]; then
  mkdir -p "$cache"
  building=$(mktemp -d "$cache/.building-XXXXXX")
  trap 'rm -rf "$building"' EXIT
  "$here/make-image.sh" "$building" >&2
  # Several builds may race: the first rename wins, the others' images are the same.
  mv -T "$building" "$cache/$key" 2>/dev/null || true
fi
mkdir -p "$dest"
ln -sfn "$image" "$dest/vm_image.vdi"
echo "$dest/vm_image.vdi -> $image"
