#!/usr/bin/env bash
# Runs a command chrooted into the Debian 13 root, with the project source
# mounted read-only at /src/virelle.
#   scripts/debian13-chroot.sh ROOT SOURCE command [arg ...]
# Every mount is made in a private mount namespace of its own, so all of them
# vanish with its last process, on every path: nothing is ever left mounted
# under ROOT on the host, even after a kill -9. /sys is a fresh sysfs and
# /etc/hosts and /etc/resolv.conf are the caller's, so under
# scripts/in-netns.sh the root sees the namespace (only lo, the test hosts,
# no resolver but 127.0.0.1); outside one it sees the host's (used to
# install packages). With VIRELLE_CHROOT_OUT set to a directory, that
# directory is mounted writable at /out, the one way for a build to hand out
# files. The command gets a clean environment; only VIRELLE_TEST_NETNS is
# passed on.
set -euo pipefail

if [[ "${1:-}" != --in-private-mounts ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "debian13-chroot: must run as root" >&2; exit 1; }
  exec unshare --mount --propagation private -- "$0" --in-private-mounts "$@"
fi
shift
root=$1 source=$2
shift 2
[[ -x "$root/bin/sh" ]] || { echo "debian13-chroot: $root is not a Debian root" >&2; exit 1; }

mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mkdir -p "$root/src/virelle"
mount --bind -o ro "$source" "$root/src/virelle"
if [[ -n "${VIRELLE_CHROOT_OUT:-}" ]]; then
  mkdir -p "$root/out"
  mount --bind "$VIRELLE_CHROOT_OUT" "$root/out"
fi
for f in hosts resolv.conf; do
  # A symlink here would be followed on the host's side of the mount.
  if [[ -L "$root/etc/$f" || ! -f "$root/etc/$f" ]]; then
    rm -f "$root/etc/$f"
    : >"$root/etc/$f"
  fi
  mount --bind -o ro "/etc/$f" "$root/etc/$f"
done

env_vars=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8)
[[ -z "${VIRELLE_TEST_NETNS:-}" ]] || env_vars+=("VIRELLE_TEST_NETNS=$VIRELLE_TEST_NETNS")
exec chroot "$root" /usr/bin/env -i "${env_vars[@]}" "$@"
