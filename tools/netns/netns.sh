#!/bin/bash
# Test network: namespace NAME holds one end of a veth pair named "eth0";
# namespace NAME-peer holds the other end ("peer0"), where test peers run.
#   netns.sh up NAME [DEVICE_CIDR [PEER_CIDR]]   create (replacing stale ones)
#   netns.sh down NAME                           remove both (idempotent)
# Nothing here touches the host's own interfaces.
set -euo pipefail
cmd=${1:-}; name=${2:-}
[ -n "$cmd" ] && [ -n "$name" ] || { echo "usage: $0 up|down NAME [DEVICE_CIDR [PEER_CIDR]]" >&2; exit 2; }
peer="$name-peer"

down() {
  ip netns del "$name" 2>/dev/null || true
  ip netns del "$peer" 2>/dev/null || true
}

case "$cmd" in
up)
  down
  ip netns add "$name"
  ip netns add "$peer"
  ip -n "$name" link add eth0 type veth peer name peer0 netns "$peer"
  ip -n "$name" link set lo up
  ip -n "$peer" link set lo up
  ip -n "$peer" link set peer0 up
  if [ -n "${3:-}" ]; then
    ip -n "$name" addr add "$3" dev eth0
    ip -n "$name" link set eth0 up
  fi
  if [ -n "${4:-}" ]; then
    ip -n "$peer" addr add "$4" dev peer0
  fi
  ;;
down)
  down
  ;;
*)
  echo "unknown command $cmd" >&2; exit 2
  ;;
esac
