#!/usr/bin/env bash
# Runs a command inside a fresh network namespace whose only interface is lo.
#   scripts/in-netns.sh HOSTS_FILE command [arg ...]
# HOSTS_FILE becomes the namespace's /etc/hosts; its resolv.conf points at
# 127.0.0.1, so no lookup can leave the machine. lo also carries each range
# the hosts file names in a line "# on lo: ADDRESS/PREFIX" (the tests' hosts
# file, made from tests/testnet.txt, names 198.18.0.1/24 and 198.19.0.1/16,
# benchmarking ranges for tests of paths that refuse loopback).
# The namespace, its files and every process left in it are removed on every
# path, interrupts included. The command sees VIRELLE_TEST_NETNS set.
set -euo pipefail
hosts_file=$1
shift
[[ $(id -u) -eq 0 ]] || { echo "in-netns: must run as root" >&2; exit 1; }

ns="virelle-test-$$-$RANDOM"
cleanup() {
  local pids
  pids=$(ip netns pids "$ns" 2>/dev/null || true)
  [[ -z "$pids" ]] || kill -9 $pids 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "/etc/netns/$ns"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "/etc/netns/$ns"
cp "$hosts_file" "/etc/netns/$ns/hosts"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"/etc/netns/$ns/resolv.conf"
ip netns add "$ns"
ip netns exec "$ns" ip link set lo up
# Only the benchmarking range 198.18.0.0/15 may join loopback there.
while read -r range; do
  [[ "$range" =~ ^198\.1[89]\.[0-9]{1,3}\.[0-9]{1,3}/(1[5-9]|2[0-9]|3[0-2])$ ]] ||
    { echo "in-netns: $hosts_file: not an address/prefix of 198.18.0.0/15 for lo: $range" >&2; exit 1; }
  ip netns exec "$ns" ip addr add "$range" dev lo
done < <(sed -n 's/^# on lo: *//p' "$hosts_file")

# Everything but lo would be a way out; refuse to run if anything else exists.
others=$(ip netns exec "$ns" ls /sys/class/net | grep -vx lo || true)
[[ -z "$others" ]] || { echo "in-netns: unexpected interfaces: $others" >&2; exit 1; }

status=0
VIRELLE_TEST_NETNS=$ns ip netns exec "$ns" "$@" || status=$?
exit $status
