#!/bin/bash
# `make bench`: starts zepd with the simulated USB host (four loopback
# devices) in a network namespace of its own and runs zep-bench beside it,
# which prints each figure with its target. Needs root (namespaces).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build}
[[ $build = /* ]] || build=$here/$build
ns=zepd-bench-$$
root=$(mktemp -d /tmp/zepd-bench.XXXXXX)
zepd_pid=
cleanup() {
  [ -n "$zepd_pid" ] && kill "$zepd_pid" 2>/dev/null && wait "$zepd_pid" 2>/dev/null || true
  "$here/tools/netns/netns.sh" down "$ns"
  rm -rf "$root"
}
trap cleanup EXIT

mkdir -p "$root"/{etc,var/run,tmp,dev,proc/sys/vm}
echo 3000 > "$root/proc/sys/vm/dirty_expire_centisecs"
echo 500 > "$root/proc/sys/vm/dirty_writeback_centisecs"
echo 1 > "$root/var/run/board.card"
cp -r "$here/tests/fixtures/products/p353-display-card-4port/conf.d" "$root/"
"$here/tools/netns/netns.sh" up "$ns" "" "192.0.2.1/24"

ZEPD_ROOT=$root ZEPD_BOARD=sim ZEPD_PHY=carrier ZEPD_VLAN=veth ZEPD_USB=sim KickOff=1 \
ZEPD_USB_PLUG=hub@1-1,vendor@1-1.1,vendor@1-1.2,vendor@1-1.3,vendor@1-1.4 \
  ip netns exec "$ns" "$build/src/zepd" >"$root/zepd.log" 2>&1 &
zepd_pid=$!
for _ in $(seq 300); do
  ip netns exec "$ns" ss -ltnH 'sport = :9200' | grep -q 9200 && break
  sleep 0.1
done
address=$(ip -n "$ns" -4 -br addr show eth0 | awk '{print $3}' | cut -d/ -f1)
[ -n "$address" ] || { echo "bench: zepd did not come up" >&2; tail -20 "$root/zepd.log" >&2; exit 1; }
ip netns exec "$ns" "$build/tools/zep-bench" "$address" 9200 "$zepd_pid"
