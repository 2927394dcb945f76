#!/bin/bash
# The emulated appliance: a qemu guest with a real USB stack that runs zepd
# under its launcher as on the device. See tools/vm/README.md.
#   appliance.sh [run] [OPTIONS]     boot, follow the console; Ctrl-C stops the guest cleanly
#   appliance.sh start [OPTIONS]     boot in the background, return once the appliance is up
#   appliance.sh stop [--state DIR]  stop zepd and the guest cleanly
#   appliance.sh reboot [--state DIR]            reboot the guest, return once it is up again
#   appliance.sh exec [--state DIR] [--timeout S] -- COMMAND [ARG...]   run a command in the guest
#   appliance.sh exec [--state DIR] [--timeout S] -c 'SHELL TEXT'
#   appliance.sh qmp [--state DIR] plug|unplug|key|hmp|raw ...          see qmp.pl
#   appliance.sh ports [--state DIR]             the forwarded host ports
# OPTIONS: --build DIR (default build), --state DIR (default BUILD/vm),
#   --product NAME|DIR (a folder of tests/fixtures/products, or a conf.d
#   directory; default p365-relay-card-8port), --usbip, --no-zepd,
#   --memory MB, --cpus N, --timeout S (boot wait, default 300).
# Exit status 77: qemu cannot run on this machine.
set -euo pipefail
tools=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$tools/../.." && pwd)

action=run
case "${1:-}" in
run | start | stop | reboot | exec | qmp | ports) action=$1; shift ;;
esac

build=$top/build
state=
product=p365-relay-card-8port
usbip=0
zepd=1
memory=1024
cpus=2
timeout=300
shell_text=
while [ $# -gt 0 ]; do
  case "$1" in
  --build) build=$2; shift 2 ;;
  --state) state=$2; shift 2 ;;
  --product) product=$2; shift 2 ;;
  --usbip) usbip=1; shift ;;
  --no-zepd) zepd=0; shift ;;
  --memory) memory=$2; shift 2 ;;
  --cpus) cpus=$2; shift 2 ;;
  --timeout) timeout=$2; shift 2 ;;
  -c) shell_text=$2; shift 2 ;;
  --) shift; break ;;
  -*) [ "$action" = qmp ] && break; echo "appliance: unknown option $1" >&2; exit 2 ;;
  *) [ "$action" = qmp ] || [ "$action" = exec ] && break; echo "appliance: unexpected $1" >&2; exit 2 ;;
  esac
done
[[ $build = /* ]] || build=$top/$build
state=${state:-$build/vm}
[[ $state = /* ]] || state=$PWD/$state
share=$state/share
xchg=$share/xchg

say() { echo "appliance: $*" >&2; }

qemu_pid() {
  local pid
  pid=$(cat "$state/qemu.pid" 2>/dev/null) || return 1
  # A stale file may name another process by now.
  [ -n "$pid" ] && tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "-pidfile $state/qemu.pid" &&
    echo "$pid"
}

# Single-quoted for the guest's sh.
quote() {
  local out= arg
  for arg in "$@"; do out+="'${arg//\'/\'\\\'\'}' "; done
  printf '%s' "$out"
}

# Runs shell text in the guest; its output and status become ours.
guest_exec() {
  local text=$1 id
  id=req-$$-$RANDOM$RANDOM
  [ -d "$xchg" ] && qemu_pid > /dev/null || { say "not running (state $state)"; return 1; }
  printf '%s\n' "$text" > "$xchg/$id.tmp"
  mv "$xchg/$id.tmp" "$xchg/$id.sh"
  local deadline=$((SECONDS + timeout))
  while [ ! -e "$xchg/$id.rc" ]; do
    if [ $SECONDS -ge $deadline ] || ! qemu_pid > /dev/null; then
      say "no answer from the guest to: $text"
      return 124
    fi
    sleep 0.1
  done
  cat "$xchg/$id.out" 2>/dev/null || true
  cat "$xchg/$id.err" >&2 2>/dev/null || true
  local rc
  rc=$(cat "$xchg/$id.rc")
  rm -f "$xchg/$id".*
  return "$rc"
}

wait_up() {
  local previous=$1 deadline=$((SECONDS + timeout)) boot
  while :; do
    boot=$(cat "$share/ready" 2>/dev/null || true)
    [ -n "$boot" ] && [ "$boot" != "$previous" ] && return 0
    if ! qemu_pid > /dev/null; then
      say "qemu ended before the appliance came up; console: $state/console.log"
      return 1
    fi
    if [ $SECONDS -ge $deadline ]; then
      say "the appliance did not come up within ${timeout}s; console: $state/console.log"
      return 1
    fi
    sleep 0.2
  done
}

stop_guest() {
  local pid
  pid=$(qemu_pid) || return 0
  [ -d "$xchg" ] && touch "$xchg/stop"
  for _ in $(seq 1 900); do
    qemu_pid > /dev/null || { rm -f "$state/qemu.pid"; return 0; }
    sleep 0.1
  done
  say "the guest did not power off; ending qemu"
  "$tools/qmp.pl" "$state/qmp.sock" raw quit > /dev/null 2>&1 || kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do qemu_pid > /dev/null || break; sleep 0.1; done
  qemu_pid > /dev/null && kill -KILL "$pid" 2>/dev/null
  rm -f "$state/qemu.pid"
}

# The mass-storage stick: 16 MiB, block N (512 bytes) is the 16-byte line
# printf("%09u stick\n", N) 32 times. Made anew at every start.
make_stick() {
  perl -e 'for my $n (0 .. 32767) { print sprintf("%09u stick\n", $n) x 32 }' > "$1.tmp"
  mv "$1.tmp" "$1"
}

resolve_product() {
  local dir=$1
  [ -d "$dir" ] || dir=$top/tests/fixtures/products/$1
  [ -d "$dir/conf.d" ] && dir=$dir/conf.d
  [ -f "$dir/product_params" ] || { say "no product identity in $1 (want a fixture name or a conf.d directory)"; exit 2; }
  cd "$dir" && pwd
}

can_run_qemu() {
  command -v qemu-system-x86_64 > /dev/null || { say "qemu-system-x86_64 is not installed"; return 1; }
  ls /boot/vmlinuz-* > /dev/null 2>&1 || { say "no guest kernel in /boot (linux-image-amd64)"; return 1; }
  [ -x /bin/busybox ] || { say "busybox-static is not installed"; return 1; }
  return 0
}

boot() {
  can_run_qemu || exit 77
  [ -x "$build/src/zepd" ] && [ -x "$build/tools/zepd-launcher" ] || { say "build first: $build has no zepd"; exit 2; }
  if qemu_pid > /dev/null; then say "already running (state $state)"; exit 1; fi
  local conf kernel kver initrd accel
  conf=$(resolve_product "$product")
  kernel=$(ls /boot/vmlinuz-* | sort -V | tail -n 1)
  kver=${kernel#/boot/vmlinuz-}
  mkdir -p "$state" "$share/run" "$xchg"
  rm -f "$share/ready" "$xchg"/*

  initrd=$state/initrd-$kver.img
  if [ ! -f "$initrd" ] || [ -n "$(find "$tools/initramfs.sh" "$tools/modules.txt" "$tools/guest/init" -newer "$initrd")" ]; then
    say "building the first stage for kernel $kver"
    "$tools/initramfs.sh" "$initrd" "$kver"
  fi
  if [ ! -f "$state/flash.img" ]; then
    truncate -s 64M "$state/flash.img.tmp"
    mkfs.ext4 -q -F -L flash "$state/flash.img.tmp"
    mv "$state/flash.img.tmp" "$state/flash.img"
  fi
  make_stick "$state/stick.img"

  {
    echo "ZEPVM_BUILD=$(quote "$build")"
    echo "ZEPVM_TOOLS=$(quote "$tools")"
    echo "ZEPVM_STAGE2=$(quote "$tools/guest/stage2.sh")"
    echo "ZEPVM_PRODUCT=$(quote "$conf")"
    echo "ZEPVM_USBIP=$usbip"
    echo "ZEPVM_ZEPD=$zepd"
  } > "$share/boot.env"

  if [ -w /dev/kvm ]; then
    accel=(-accel kvm -cpu host)
  else
    accel=(-accel tcg,thread=multi)
  fi
  # Host port 0: the kernel picks free ports; they are read back below.
  local forwards=hostfwd=tcp:127.0.0.1:0-:80,hostfwd=tcp:127.0.0.1:0-:443
  forwards+=,hostfwd=tcp:127.0.0.1:0-:9200,hostfwd=tcp:127.0.0.1:0-:9443,hostfwd=udp:127.0.0.1:0-:161
  : > "$state/console.log"
  rm -f "$state/qmp.sock" "$state/qemu.pid"
  setsid qemu-system-x86_64 "${accel[@]}" -machine pc -m "$memory" -smp "$cpus" \
    -nodefaults -display none -no-user-config \
    -kernel "$kernel" -initrd "$initrd" -append "console=ttyS0 panic=5 loglevel=4" \
    -chardev file,id=console,path="$state/console.log" -serial chardev:console \
    -qmp unix:"$state/qmp.sock",server=on,wait=off -pidfile "$state/qemu.pid" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -virtfs local,path="$share",mount_tag=vmshare,security_model=none,multidevs=remap \
    -drive if=virtio,file="$state/flash.img",format=raw \
    -netdev user,id=net0,restrict=on,"$forwards" -device e1000,netdev=net0 \
    -device qemu-xhci,id=xhci \
    -device usb-kbd,id=kbd,bus=xhci.0,port=1 \
    -device usb-tablet,id=tablet,bus=xhci.0,port=2 \
    -drive if=none,id=stickdrive,file="$state/stick.img",format=raw \
    -device usb-storage,id=stick,drive=stickdrive,bus=xhci.0,port=3 \
    -device usb-hub,id=hub,bus=xhci.0,port=4 \
    -audiodev none,id=audio0 -device usb-audio,id=audio,audiodev=audio0,bus=xhci.0,port=4.1 \
    < /dev/null > "$state/qemu.log" 2>&1 &
  for _ in $(seq 1 100); do [ -S "$state/qmp.sock" ] && [ -s "$state/qemu.pid" ] && break; sleep 0.1; done
  if ! qemu_pid > /dev/null; then
    say "qemu did not start:"; cat "$state/qemu.log" >&2; exit 77
  fi
  # "TCP[HOST_FORWARD] FD 127.0.0.1 HOSTPORT 10.0.2.15 GUESTPORT ...": "GUESTPORT/tcp HOSTPORT".
  "$tools/qmp.pl" "$state/qmp.sock" hmp info usernet |
    awk '$1 ~ /HOST_FORWARD/ { print $6 "/" tolower(substr($1, 1, 3)), $4 }' > "$state/ports"
  say "qemu $(qemu_pid), state $state, product $conf"
  say "forwarded (guest port -> 127.0.0.1:host port):"
  sed 's/^/  /' "$state/ports" >&2
  wait_up ""
}

case "$action" in
start)
  boot
  say "up; console log $state/console.log"
  ;;
run)
  boot
  say "up. Ctrl-C stops the guest. Reach it with zepcli or a browser on the ports above;"
  say "commands in the guest: tools/vm/appliance.sh exec --state $state -- COMMAND"
  trap 'trap "" INT TERM; echo; say "stopping"; stop_guest; exit 0' INT TERM
  tail -n +1 -f "$state/console.log" --pid="$(qemu_pid)" &
  wait $! || true
  stop_guest
  ;;
stop)
  stop_guest
  ;;
reboot)
  previous=$(cat "$share/ready" 2>/dev/null || true)
  qemu_pid > /dev/null || { say "not running (state $state)"; exit 1; }
  touch "$xchg/reboot"
  wait_up "$previous"
  ;;
exec)
  if [ -z "$shell_text" ]; then
    [ $# -gt 0 ] || { say "exec needs a command"; exit 2; }
    shell_text=$(quote "$@")
  fi
  guest_exec "$shell_text"
  ;;
qmp)
  exec "$tools/qmp.pl" "$state/qmp.sock" "$@"
  ;;
ports)
  cat "$state/ports"
  ;;
esac
