#!/bin/sh
# Second stage of the appliance guest: pid 1 inside the chroot over the
# host's root. Lays out the appliance paths, brings up the loopback gadget,
# runs zepd under its launcher and serves the host's requests in /vm/xchg
# (see tools/vm/appliance.sh exec) until asked to stop or reboot.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root
unset ZEPD_ROOT
. /vm/boot.env

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t configfs configfs /sys/kernel/config
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs -o mode=0755 tmpfs /run
# The guest's /tmp is its own; host paths below /tmp (a build or fixture
# there) stay reachable through a read-only view.
mkdir -p /run/host-tmp
mount --bind /tmp /run/host-tmp
mount -o remount,bind,ro /run/host-tmp
mount -t tmpfs -o mode=1777 tmpfs /tmp
hostpath() {
  case "$1" in
  /tmp/*) echo "/run/host-tmp/${1#/tmp/}" ;;
  *) echo "$1" ;;
  esac
}
ZEPVM_BUILD=$(hostpath "$ZEPVM_BUILD")
ZEPVM_TOOLS=$(hostpath "$ZEPVM_TOOLS")
ZEPVM_PRODUCT=$(hostpath "$ZEPVM_PRODUCT")
hostname zepd-appliance
ip link set lo up

# The board simulator's files, readable from the host.
rm -f /var/run
mkdir -p /var/run /vm/run
mount --bind /vm/run /var/run

# "/etc/params.dat" lives on the flash: /etc gets an overlay whose upper
# layer is there, cleared at every boot of all but the parameter file (or
# its removal), so writes, renames and a factory reset's unlink all persist.
mkdir -p /flash/.vm/etc /flash/.vm/etc-work
find /flash/.vm/etc -mindepth 1 -maxdepth 1 ! -name params.dat -exec rm -rf {} +
rm -rf /flash/.vm/etc-work/*
mount -t overlay overlay -o lowerdir=/etc,upperdir=/flash/.vm/etc,workdir=/flash/.vm/etc-work /etc

# Product identity from the fixture chosen on the host.
mkdir -p /conf.d /romfs
mount --bind "$ZEPVM_PRODUCT" /conf.d
mount -o remount,bind,ro /conf.d

# The software image as built; zepd loop-mounts it on "/romfs" itself.
if [ -f "$ZEPVM_BUILD/romfs.squashfs" ] && ! cmp -s "$ZEPVM_BUILD/romfs.squashfs" /flash/tpz.cramfs; then
  cp "$ZEPVM_BUILD/romfs.squashfs" /flash/tpz.cramfs.new && mv /flash/tpz.cramfs.new /flash/tpz.cramfs
fi
sync

sh "$ZEPVM_TOOLS/guest/gadget.sh" up || echo "zepvm: gadget failed"

launcher=
if [ "$ZEPVM_ZEPD" = 1 ]; then
  ZEPD_BOARD=sim ZEPD_ROMFS_TYPE=squashfs \
    "$ZEPVM_BUILD/tools/zepd-launcher" -- "$ZEPVM_BUILD/src/zepd" > /dev/console 2>&1 < /dev/null &
  launcher=$!
fi

boot=$(( $(cat /flash/.vm/boots 2>/dev/null || echo 0) + 1 ))
echo "$boot" > /flash/.vm/boots
sync
echo "$boot" > /vm/ready
echo "zepvm: appliance up, boot $boot"

stop_appliance() {
  rm -f /vm/ready
  if [ -n "$launcher" ]; then
    echo "zepvm: stopping zepd"
    kill -TERM "$launcher" 2>/dev/null
    # zepd gives its tasks 5 s; more under emulation.
    i=0
    while kill -0 "$launcher" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
    kill -KILL "$launcher" 2>/dev/null
  fi
  sh "$ZEPVM_TOOLS/guest/gadget.sh" down
  sync
  umount /etc
  umount /var/run
  umount -l /romfs 2>/dev/null
  for loop in /dev/loop[0-9]*; do losetup -d "$loop" 2>/dev/null; done
  umount /flash || mount -o remount,ro /flash
  echo "zepvm: $1"
  busybox "$1" -f
}

# Requests: NAME.sh runs with its output in NAME.out and NAME.err and its
# status in NAME.rc (written last); "stop" and "reboot" end the appliance.
cd /vm/xchg 2>/dev/null || { mkdir -p /vm/xchg && cd /vm/xchg; }
while :; do
  [ -e stop ] && { rm -f stop; stop_appliance poweroff; }
  [ -e reboot ] && { rm -f reboot; stop_appliance reboot; }
  for request in *.sh; do
    [ -e "$request" ] || continue
    name=${request%.sh}
    mv "$request" "$name.run"
    (
      cd /
      sh "/vm/xchg/$name.run" > "/vm/xchg/$name.out" 2> "/vm/xchg/$name.err" < /dev/null
      echo $? > "/vm/xchg/$name.rc.tmp"
      mv "/vm/xchg/$name.rc.tmp" "/vm/xchg/$name.rc"
    ) &
  done
  sleep 0.2
done
