#!/bin/sh
# The loopback gadget on dummy_hcd: a high-speed device 0525:a4a0 without
# strings (its names come from usb.ids) whose bulk OUT data comes back on bulk
# IN. It always sits on root port 1 of dummy_hcd's own bus.
#   gadget.sh up [QLEN [BUFLEN]]   create and bind (replacing an existing one)
#   gadget.sh down                 unbind and remove
set -e
g=/sys/kernel/config/usb_gadget/loopback
cmd=${1:-up}

down() {
  [ -d "$g" ] || return 0
  echo "" > "$g/UDC" 2>/dev/null || true
  rm -f "$g/configs/c.1/loopback.0"
  rmdir "$g/configs/c.1" "$g/functions/Loopback.0" "$g" 2>/dev/null || true
}

case "$cmd" in
up)
  down
  mkdir "$g"
  echo 0x0525 > "$g/idVendor"
  echo 0xa4a0 > "$g/idProduct"
  echo 0x0200 > "$g/bcdUSB"
  echo 0x0100 > "$g/bcdDevice"
  mkdir "$g/functions/Loopback.0"
  # f_loopback buffers qlen x buflen bytes; larger than its default so that a
  # client can write well ahead of its reads.
  echo "${2:-32}" > "$g/functions/Loopback.0/qlen"
  echo "${3:-16384}" > "$g/functions/Loopback.0/bulk_buflen"
  mkdir "$g/configs/c.1"
  echo 120 > "$g/configs/c.1/MaxPower"
  ln -s "$g/functions/Loopback.0" "$g/configs/c.1/loopback.0"
  udc=$(ls /sys/class/udc | head -n 1)
  [ -n "$udc" ] || { echo "gadget: no UDC (dummy_hcd not loaded)" >&2; exit 1; }
  echo "$udc" > "$g/UDC"
  ;;
down)
  down
  ;;
*)
  echo "usage: gadget.sh up [QLEN [BUFLEN]] | down" >&2; exit 2
  ;;
esac
