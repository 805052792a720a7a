#!/usr/bin/env bash
# Builds the test guest of the QEMU backend from Debian packages, without root mounts or loop
# devices: OUTDIR/vm_image.vdi, a BIOS-bootable disk (MBR, one FAT16 partition with syslinux,
# the Debian kernel and an initramfs holding busybox and guest/init).
#
# Usage: make-image.sh OUTDIR
# Needs: apt-get (to download packages), dpkg-deb, cpio, gzip, sfdisk (fdisk), mkfs.fat
# (dosfstools), mcopy (mtools), syslinux and its MBR (syslinux, syslinux-common), qemu-img
# (qemu-utils). The kernel and busybox packages are downloaded and unpacked, never installed.
# The same packages give the same image, byte for byte (fixed time stamps, sorted archive,
# fixed volume and disk identifiers).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 1 ] || { echo "usage: make-image.sh OUTDIR" >&2; exit 2; }
out=$1
stamp=${SOURCE_DATE_EPOCH:-1577836800}  # FAT time stamps cannot go before 1980
# Modules the guest loads, by name; their dependencies are added in front of them.
wanted="virtio_pci 9pnet_virtio 9p floppy ata_piix ahci sd_mod sr_mod isofs e1000 pvpanic-mmio"

work=$(mktemp -d "${TMPDIR:-/tmp}/gk-guest-image-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/debs" "$work/tree" "$out"

# --- packages -----------------------------------------------------------------------------
kernel_pkg=$(apt-cache show --no-all-versions linux-image-amd64 |
  sed -n 's/^Depends: \(linux-image-[0-9][^ ,]*\).*/\1/p' | head -n 1)
[ -n "$kernel_pkg" ] || { echo "make-image.sh: no kernel package behind linux-image-amd64" >&2; exit 1; }
kver=${kernel_pkg#linux-image-}
apt_opts=()
# apt drops to its sandbox user, who cannot write into our private folder.
[ "$(id -u)" = 0 ] && apt_opts=(-o APT::Sandbox::User=root)
(cd "$work/debs" && apt-get "${apt_opts[@]}" -q download "$kernel_pkg" busybox-static >/dev/null)
dpkg-deb --fsys-tarfile "$work"/debs/"$kernel_pkg"_*.deb |
  tar -x -C "$work" "./boot/vmlinuz-$kver" "./lib/modules/$kver/kernel"
dpkg-deb --fsys-tarfile "$work"/debs/busybox-static_*.deb | tar -x -C "$work" ./bin/busybox

# --- initramfs ----------------------------------------------------------------------------
tree=$work/tree
mkdir -p "$tree"/{bin,dev,proc,sys,tmp,shared,etc,lib/modules}
cp "$work/bin/busybox" "$tree/bin/busybox"
cp "$here/guest/init" "$tree/init"
chmod 755 "$tree/init" "$tree/bin/busybox"

moddir=$work/lib/modules/$kver/kernel
declare -A placed=()
order=()
place_module() {
  local name=$1 file deps dep
  [ -n "${placed[$name]:-}" ] && return 0
  placed[$name]=1
  file=$(find "$moddir" -name "$name.ko" -print -quit)
  [ -n "$file" ] || { echo "make-image.sh: module $name not in $kernel_pkg" >&2; exit 1; }
  # The module's own record of what it needs: "depends=a,b" in its .modinfo strings.
  deps=$(tr '\0' '\n' <"$file" | sed -n 's/^depends=//p' | head -n 1)
  for dep in ${deps//,/ }; do place_module "$dep"; done
  cp "$file" "$tree/lib/modules/$name.ko"
  order+=("$name")
}
for m in $wanted; do place_module "$m"; done
printf '%s\n' "${order[@]}" >"$tree/lib/modules/load-order"

find "$tree" -exec touch -h -d "@$stamp" {} +
(cd "$tree" && find . -print0 | LC_ALL=C sort -z |
  cpio --quiet --null -o -H newc -R 0:0 --reproducible) | gzip -9 -n >"$work/initrd.gz"
cp "$work/boot/vmlinuz-$kver" "$work/vmlinuz"
# no_timer_check: at boot the kernel wants a few timer ticks within some 60 ms of processor
# time. Under TCG on a busy host they come late, every route fails, and the kernel panics
# ("IO-APIC + timer doesn't work!") before pvpanic is loaded: a guest that never boots.
cat >"$work/syslinux.cfg" <<'CFG'
SERIAL 0 115200
DEFAULT guest
PROMPT 0
TIMEOUT 0
LABEL guest
  KERNEL /vmlinuz
  INITRD /initrd.gz
  APPEND console=ttyS0,115200 panic=0 quiet loglevel=3 random.trust_cpu=on no_timer_check
CFG
touch -d "@$stamp" "$work/vmlinuz" "$work/initrd.gz" "$work/syslinux.cfg"

# --- disk: MBR, then one FAT16 partition from 1 MiB on, formatted in place ------------------
payload_kb=$((($(stat -c %s "$work/vmlinuz") + $(stat -c %s "$work/initrd.gz")) / 1024))
part_mb=$((payload_kb / 1024 + 4))
[ "$part_mb" -ge 32 ] || part_mb=32  # FAT16's smallest comfortable size
disk=$work/disk.raw
truncate -s $(((part_mb + 1) * 1048576)) "$disk"
printf 'label: dos\nlabel-id: 0x6b657065\nstart=2048, size=%d, type=6, bootable\n' \
  $((part_mb * 2048)) | sfdisk -q "$disk"
mkfs.fat -F 16 --offset 2048 -h 2048 -i 6b657065 -n QUARNGUEST --invariant "$disk" \
  $((part_mb * 1024)) >/dev/null
MTOOLS_SKIP_CHECK=1 mcopy -m -i "$disk@@1M" "$work/vmlinuz" "$work/initrd.gz" \
  "$work/syslinux.cfg" ::/
SOURCE_DATE_EPOCH=$stamp syslinux --offset 1048576 --install "$disk"
dd if=/usr/lib/syslinux/mbr/mbr.bin of="$disk" bs=440 count=1 conv=notrunc status=none

# --- VDI, with its two random identifiers replaced by fixed ones ---------------------------
qemu-img convert -f raw -O vdi "$disk" "$work/vm_image.vdi"
# The image and last-snapshot identifiers sit at bytes 392..423 of the VDI header.
fixed_id='\x67\x75\x65\x73\x74\x6b\x65\x65\x70\x65\x72\x2d\x71\x65\x6d\x75'
printf "$fixed_id$fixed_id" | dd of="$work/vm_image.vdi" bs=1 seek=392 conv=notrunc status=none
qemu-img check -q -f vdi "$work/vm_image.vdi"
mv "$work/vm_image.vdi" "$out/vm_image.vdi"
echo "guest image: $out/vm_image.vdi ($kernel_pkg, modules: ${order[*]})"
