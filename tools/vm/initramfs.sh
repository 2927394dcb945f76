#!/bin/bash
# Builds the guest's first stage: busybox, the kernel modules of modules.txt
# (with their dependencies, in load order, one list per group) and the init.
#   initramfs.sh OUTPUT KERNEL_VERSION
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: initramfs.sh OUTPUT KERNEL_VERSION}
kver=${2:?usage: initramfs.sh OUTPUT KERNEL_VERSION}
moddir=/lib/modules/$kver
[ -f "$moddir/modules.dep" ] || { echo "initramfs: no modules for kernel $kver in $moddir" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage"/{bin,dev,proc,sys,newroot,lib/modules}

# Module name (dashes and underscores alike) -> path below $moddir.
declare -A modpath moddeps
while IFS= read -r line; do
  file=${line%%:*}
  name=${file##*/}; name=${name%.ko}; name=${name//-/_}
  modpath[$name]=$file
  moddeps[$name]=${line#*:}
done < "$moddir/modules.dep"

declare -A loaded
order=()
resolve() {
  local name=${1//-/_}
  [ -n "${loaded[$name]:-}" ] && return 0
  if [ -z "${modpath[$name]:-}" ]; then
    # Built into the kernel: nothing to load.
    grep -qE "/${name//_/[-_]}\.ko\$" "$moddir/modules.builtin" && return 0
    echo "initramfs: module $name not found for kernel $kver" >&2; exit 1
  fi
  loaded[$name]=1
  local dep
  for dep in ${moddeps[$name]}; do
    dep=${dep##*/}
    resolve "${dep%.ko}"
  done
  order+=("$name")
}

forbidden=" usbhid usb_storage uas snd_usb_audio "
while read -r group mods; do
  [[ -z $group || $group == \#* ]] && continue
  order=()
  for m in $mods; do resolve "$m"; done
  : > "$stage/lib/modules/$group.list"
  for name in "${order[@]}"; do
    if [[ $forbidden == *" $name "* ]]; then
      echo "initramfs: $name must never be loaded" >&2; exit 1
    fi
    cp "$moddir/${modpath[$name]}" "$stage/lib/modules/$name.ko"
    echo "$name" >> "$stage/lib/modules/$group.list"
  done
done < "$here/modules.txt"

cp /bin/busybox "$stage/bin/busybox"
cp "$here/guest/init" "$stage/init"
chmod 755 "$stage/init" "$stage/bin/busybox"
(cd "$stage" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) | gzip -1 > "$out.tmp"
mv "$out.tmp" "$out"
