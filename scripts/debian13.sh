#!/usr/bin/env bash
# Builds and tests the project on Debian 13 (OpenSSL 3.5, which can offer the
# X25519MLKEM768 hybrid) from this Debian 12 machine, in a chroot.
#   scripts/debian13.sh [ctest args...]
#   scripts/debian13.sh --prepare     only make the root and its packages
#   scripts/debian13.sh --build       also build, without running the tests
#                                     (scripts/test.sh, ahead of them)
#   scripts/debian13.sh --upgrade     also bring the root's packages up to
#                                     date (apt-get upgrade), as before a release
#   scripts/debian13.sh --run OUT command [arg ...]
#                                     run a command in the root, outside the
#                                     test namespace, with the host directory
#                                     OUT writable at /out (scripts/release.sh)
# The root is made once with debootstrap from Debian's default mirror and kept
# in /var/cache/virelle-scanner/debian13-root (VIRELLE_DEBIAN13_ROOT overrides
# it, else VIRELLE_CACHE its parent); a marker written last tells a complete
# root from an interrupted one, which is made again. Its apt sources are
# trixie, trixie-updates and trixie-security, written on every run, so a root
# made before they were all there gains them and apt-get upgrade takes
# Debian's security fixes. Its packages come from scripts/install-deps.sh run
# inside the root and the test peers listed below, again (with an upgrade)
# whenever either or the sources change. The source is mounted read-only;
# the build directory lives inside the root, so later runs only rebuild what
# changed. Build and tests run in a
# fresh network namespace with only lo (scripts/in-netns.sh); every mount is
# private to the chroot's processes (scripts/debian13-chroot.sh) and goes
# with them. scripts/test.sh prepares the root before its first suite, since
# the host's tests also run an OpenSSL 3.5 server from it
# (tests/scanner/hybrid_test.cpp).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
[[ $(id -u) -eq 0 ]] || { echo "debian13: must run as root" >&2; exit 1; }
trap 'exit 130' INT
trap 'exit 143' TERM

"$src/scripts/install-deps.sh" --test
rootfs=${VIRELLE_DEBIAN13_ROOT:-${VIRELLE_CACHE:-/var/cache/virelle-scanner}/debian13-root}
cache=$(dirname "$rootfs")
root_marker="$rootfs/.virelle-root-complete"
packages_stamp="$rootfs/.virelle-packages"
mkdir -p "$cache"

# One user of the root at a time. Children inherit the lock, so a creation
# orphaned by an interrupt still holds it until it has stopped writing.
exec 9>"$rootfs.lock"
flock 9

elapsed() { echo "$((SECONDS - $1))s"; }

remove_partial_root() {
  # Our mounts are private and cannot outlive their processes; refuse to
  # delete through a mount all the same.
  if awk -v r="$rootfs" '$5 == r || index($5, r "/") == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo; then
    echo "debian13: something is mounted under $rootfs; unmount it and run again" >&2
    exit 1
  fi
  rm -rf --one-file-system "$rootfs"
}

if [[ ! -f "$root_marker" ]]; then
  echo "=== debian13 root: debootstrap trixie into $rootfs" >&2
  start=$SECONDS
  log="$cache/debian13-debootstrap.log"
  # A second try from scratch rides out a mirror hiccup. debootstrap mounts
  # /proc and /sys in the target; keep those mounts private.
  for attempt in 1 2; do
    remove_partial_root
    unshare --mount --propagation private -- debootstrap --variant=minbase trixie "$rootfs" >"$log" 2>&1 && break
    tail -n 40 "$log" >&2
    echo "debian13: debootstrap failed (attempt $attempt); full log in $log" >&2
    [[ $attempt -lt 2 ]] || exit 1
  done
  # Package scripts must not start services (nginx, haproxy) in the root.
  printf '#!/bin/sh\nexit 101\n' >"$rootfs/usr/sbin/policy-rc.d"
  chmod 755 "$rootfs/usr/sbin/policy-rc.d"
  touch "$root_marker"
  echo "=== debian13 root made in $(elapsed "$start")" >&2
fi

# The release, the updates and the security archive, where a fresh Debian 13
# installation has them (debootstrap wrote only the release), with their
# sources for the libraries the release builds itself (libloc, which Debian
# ships without a static library).
sources=
for suite in "http://deb.debian.org/debian trixie" "http://deb.debian.org/debian trixie-updates" \
  "http://security.debian.org/debian-security trixie-security"; do
  sources+="deb $suite main"$'\n'"deb-src $suite main"$'\n'
done
if ! printf '%s' "$sources" | cmp -s - "$rootfs/etc/apt/sources.list"; then
  printf '%s' "$sources" >"$rootfs/etc/apt/sources.list.tmp"
  mv "$rootfs/etc/apt/sources.list.tmp" "$rootfs/etc/apt/sources.list"
fi

# Inside the root: the build dependencies from scripts/install-deps.sh, and
# the peers and tools the ctest suites use from its --test list. The rest of
# that list serves only the host (debootstrap itself, the fuzzing toolchain,
# pinned to Debian 12's clang) and does not exist under these names on 13.
# ca-certificates gives the root a system trust store, as every installed
# Debian has; without one the program rightly warns before each scan.
test_packages=(iproute2 openssl nginx-light haproxy tmux jq ca-certificates python3 zip unzip)
# The static release build (scripts/release.sh): Debian 13's static libcrypto
# needs the static zlib and zstd; libloc is built from its source package
# (apt-get source needs dpkg-dev); release.sh --verify builds once more with
# the wall clock moved (faketime).
release_packages=(zlib1g-dev libzstd-dev dpkg-dev faketime)
wanted=$( (cat "$src/scripts/install-deps.sh"; echo "${test_packages[*]} ${release_packages[*]}"; echo "$sources") |
  sha256sum | cut -d' ' -f1)
if [[ "$(cat "$packages_stamp" 2>/dev/null)" != "$wanted" ]]; then
  echo "=== debian13 packages" >&2
  start=$SECONDS
  printf 'Acquire::Retries "3";\n' >"$rootfs/etc/apt/apt.conf.d/80virelle-retries"
  # An interrupted earlier attempt may have left dpkg half done.
  "$src/scripts/debian13-chroot.sh" "$rootfs" "$src" sh -ec '
    export DEBIAN_FRONTEND=noninteractive
    dpkg --configure -a
    apt-get update -qq
    apt-get upgrade -y -qq >/dev/null
    /src/virelle/scripts/install-deps.sh
    apt-get install -y -qq --no-install-recommends "$@" >/dev/null
    apt-get clean' sh "${test_packages[@]}" "${release_packages[@]}"
  echo "$wanted" >"$packages_stamp"
  echo "=== debian13 packages installed in $(elapsed "$start")" >&2
fi

case "${1:-}" in
  --prepare) exit 0 ;;
  --upgrade)
    echo "=== debian13 packages: upgrade" >&2
    start=$SECONDS
    "$src/scripts/debian13-chroot.sh" "$rootfs" "$src" sh -ec '
      export DEBIAN_FRONTEND=noninteractive
      apt-get update -qq
      apt-get upgrade -y -qq >/dev/null
      apt-get clean'
    echo "=== debian13 packages up to date in $(elapsed "$start")" >&2
    exit 0 ;;
  --run)
    [[ $# -ge 3 && -d "$2" ]] || { echo "debian13: --run needs an existing directory and a command" >&2; exit 2; }
    out=$(cd "$2" && pwd)
    shift 2
    VIRELLE_CHROOT_OUT=$out "$src/scripts/debian13-chroot.sh" "$rootfs" "$src" "$@"
    exit 0 ;;
esac

start=$SECONDS
what="build and tests"
[[ "${1:-}" != --build ]] || what=build
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
# The namespace's hosts file, from the tests' table as the build inside will
# make it, here before there is any build.
hosts=$(mktemp)
trap 'rm -f "$hosts"' EXIT
cmake -DTESTNET_TABLE="$src/tests/testnet.txt" -DTESTNET_HOSTS="$hosts" -P "$src/cmake/testnet.cmake"
"$src/scripts/in-netns.sh" "$hosts" \
  "$src/scripts/debian13-chroot.sh" "$rootfs" "$src" /src/virelle/scripts/debian13-inside.sh "$@"
echo "=== debian13 $what took $(elapsed "$start")" >&2
