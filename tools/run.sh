#!/bin/bash
# `make run`: the appliance under its launcher, in a network namespace of
# its own with a veth "eth0" (peer side: namespace zepd-run-peer, 192.0.2.1),
# rooted at BUILD/approot.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
[[ $build = /* ]] || build=$here/$build
root=$build/approot
ns=zepd-run

# Simulated devices behind the product's internal hub: ports 1 to 4.
usb_plug=${ZEPD_USB_PLUG:-hub@1-1,vendor@1-1.1,keyboard@1-1.2,twoconfig@1-1.3,superspeed@2-1.4}
mkdir -p "$root"/{etc,conf.d,flash,var/run,tmp,dev,proc/sys/vm}
# The build's software image; zepd loop-mounts it on "/romfs" inside the mount
# namespace that `ip netns exec` gives it.
[ -L "$root/romfs" ] && rm "$root/romfs"
mkdir -p "$root/romfs"
# The board's private read 0x80040aaf (the same word as the card reader's)
# answers whether port 1 is free for clients; 0 would hide its device.
[ -e "$root/var/run/board.card" ] || echo 1 > "$root/var/run/board.card"
cp "$build/romfs.squashfs" "$root/flash/tpz.cramfs"
# A fixed address on the test network for a first run; a saved parameter
# file keeps what was configured since.
[ -e "$root/etc/params.dat" ] || printf '%s\n' "ip_addr = 192.0.2.2" "ip_mask = 255.255.255.0" \
  "ip_dhcp = off" "ip_bootp = off" > "$root/etc/params.dat"
for f in "$here"/tools/fixtures/approot/*; do
  [ -e "$f" ] && cp -rn "$f" "$root/"
done

cleanup() { "$here/tools/netns/netns.sh" down "$ns"; }
trap cleanup EXIT
"$here/tools/netns/netns.sh" up "$ns" "" "192.0.2.1/24"
ip -n "$ns" link set eth0 up

echo "zepd runs in namespace $ns, root $root; Ctrl-C stops it."
echo "  USB devices, from a client on the network: ip netns exec $ns-peer $build/tools/zepcli -H 192.0.2.2 list"
echo "  plug more through $root/var/run/usbsim.sock; web: ip netns exec $ns-peer curl http://192.0.2.2/"
echo "  threads: ps -T -p \$(pgrep -nx zepd) -o comm="
echo "  simulated board: state $root/var/run/board.state, requests $root/var/run/board.log"
echo "  press the button: echo 1 > $root/dev/button0 (factory reset); power input 1 missing: echo 1 > $root/var/run/board.inputs"
ZEPD_ROOT=$root ZEPD_PHY=carrier ZEPD_VLAN=veth ZEPD_BOARD=sim ZEPD_USB=sim ZEPD_USB_PLUG="$usb_plug" ZEPD_ROMFS_TYPE=squashfs ip netns exec "$ns" "$build/tools/zepd-launcher" -- "$build/src/zepd" || true
