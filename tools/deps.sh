#!/bin/bash
# Installs the Debian packages the build, the appliance and the tests need.
set -euo pipefail
PACKAGES=(
  build-essential cmake clang libclang-rt-14-dev pkg-config python3
  libgtest-dev libgmock-dev libssl-dev openssl gettext
  libip4tc-dev libip6tc-dev iptables netcat-openbsd
  iproute2 iputils-ping procps file curl
  ethtool socat tcpdump dnsmasq-base squashfs-tools util-linux
  qemu-system-x86 linux-image-amd64 busybox-static e2fsprogs cpio perl usb.ids
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Run:"
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}"
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
