#!/bin/bash
# Boots the emulated appliance once and reboots it once: the first stage
# ran, the USB devices of qemu and the gadget are there with no kernel driver
# on them, devices plug and unplug through the monitor, zepd started under
# its launcher, and /flash (with "/etc/params.dat") outlives a reboot.
#   smoke_test.sh BUILD_DIR        exit 0 pass, 1 fail, 77 skipped (no qemu)
set -uo pipefail
tools=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: smoke_test.sh BUILD_DIR}
state=$build/vm-smoke
app=("$tools/appliance.sh")
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
guest() { "${app[@]}" exec --state "$state" --timeout 120 "$@"; }

# A fresh flash each run; the launcher of the state dir is ours alone.
"${app[@]}" stop --state "$state" 2> /dev/null
rm -rf "$state"
trap '"${app[@]}" stop --state "$state"' EXIT
"${app[@]}" start --build "$build" --state "$state" --timeout 400
rc=$?
if [ $rc -eq 77 ]; then
  echo "SKIP: qemu cannot run here"
  exit 77
fi
[ $rc -eq 0 ] || { echo "FAIL: the appliance did not boot"; tail -n 40 "$state/console.log"; exit 1; }

grep -q "zepvm: first stage" "$state/console.log" || fail "the first stage never ran"
grep -q "zepvm: appliance up, boot 1" "$state/console.log" || fail "the second stage never came up"

# USB devices: "BUSNUM-DEVPATH VENDOR:PRODUCT SPEED DRIVERS-OF-INTERFACES".
usb_table() {
  guest -c 'cd /sys/bus/usb/devices
    for d in [1-9]-*; do
      case "$d" in *:*) continue ;; esac
      drivers=
      for i in "$d":*; do
        [ -e "$i/driver" ] && drivers="$drivers$(basename "$(readlink "$i/driver")"),"
      done
      echo "$d $(cat "$d/idVendor"):$(cat "$d/idProduct") $(cat "$d/speed") ${drivers:-none}"
    done'
}
expect_devices() {
  local table=$1; shift
  local line
  for line in "$@"; do
    grep -qx "$line" <<< "$table" || fail "no USB device \"$line\" in:"$'\n'"$table"
  done
}
table=$(usb_table)
expect_devices "$table" \
  "1-1 0627:0001 480 none" \
  "1-2 0627:0001 480 none" \
  "2-3 46f4:0001 5000 none" \
  "1-4 0409:55aa 12 hub," \
  "1-4.1 46f4:0002 12 none" \
  "3-1 0525:a4a0 480 none"
# Gadget side: the loopback function is bound to dummy_hcd's controller.
guest cat /sys/kernel/config/usb_gadget/loopback/UDC | grep -q dummy_udc || fail "gadget not bound"

# Plug and unplug through the monitor while the guest runs.
"${app[@]}" qmp --state "$state" unplug kbd || fail "unplug failed"
table=$(usb_table)
grep -q "^1-1 " <<< "$table" && fail "keyboard still there after unplug"
"${app[@]}" qmp --state "$state" plug kbd usb-kbd 1 || fail "plug failed"
for _ in $(seq 1 50); do
  table=$(usb_table)
  grep -q "^1-1 0627:0001" <<< "$table" && break
  sleep 0.2
done
expect_devices "$table" "1-1 0627:0001 480 none"

# zepd under the launcher: its start banner on the console.
for _ in $(seq 1 300); do
  grep -q "Master running" "$state/console.log" && break
  sleep 0.2
done
grep -q "Master running.*KickOff:0" "$state/console.log" || fail "zepd never printed its start banner"

# Persistence: /flash keeps its files, "/etc" only the parameter file.
token=$RANDOM$RANDOM
guest -c "echo $token > /flash/smoke.token && echo scratch > /etc/smoke.scratch && sync" || fail "cannot write /flash"
had_params=$(guest -c '[ -e /etc/params.dat ] && echo yes || echo no')
"${app[@]}" reboot --state "$state" --timeout 400 || fail "no reboot"
grep -q "zepvm: appliance up, boot 2" "$state/console.log" || fail "the second boot never came up"
[ "$(guest cat /flash/smoke.token)" = "$token" ] || fail "/flash lost its file over a reboot"
guest test -e /etc/smoke.scratch && fail "a file other than params.dat persisted in /etc"
[ "$(guest -c '[ -e /etc/params.dat ] && echo yes || echo no')" = "$had_params" ] ||
  fail "/etc/params.dat did not persist (before: $had_params)"

"${app[@]}" stop --state "$state"
grep -q "zepvm: poweroff" "$state/console.log" || fail "the guest did not stop cleanly"

if [ $failures -ne 0 ]; then
  echo "console log tail:"; tail -n 40 "$state/console.log"
  exit 1
fi
echo "appliance smoke test passed"
