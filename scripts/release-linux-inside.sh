#!/usr/bin/env bash
# Runs inside the Debian 13 root (scripts/release.sh calls it through
# scripts/debian13.sh --run): builds the read-only source at /src/virelle as
# one fully static executable against Debian 13's static OpenSSL, c-ares,
# nghttp2 and libloc, in the new directory BUILD (under the root's /tmp,
# which is empty on every run), and writes it stripped to
# /out/virelle-scanner, with the versions of the packages it was built with,
# and the archive each came from, in /out/packages.txt.
#   release-linux-inside.sh SOURCE_DATE_EPOCH BUILD [--user UID:GID] [--clock OFFSET]
# --user builds as that user instead of root, and --clock with the wall
# clock moved by OFFSET (faketime's syntax, e.g. +400d): scripts/release.sh
# --verify builds so once to show that neither reaches the bytes.
# libloc, which Debian ships without a static library, is built from the
# root's newest source package by scripts/libloc-build.sh into
# /var/cache/virelle-scanner/ in the root, in a directory named for its
# version and a key of what it was built with, and again only when that
# changes.
set -euo pipefail
src=/src/virelle
export SOURCE_DATE_EPOCH=$1
build=$2
shift 2
user="" as_user=() clock=()
while (($#)); do
  case "$1" in
    --user) user=$2 as_user=(setpriv --reuid="${2%:*}" --regid="${2#*:}" --clear-groups -- env HOME=/tmp) ;;
    --clock) clock=(faketime -f "$2") ;;
    *) echo "release-linux-inside: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
[[ ! -e "$build" ]] || { echo "release-linux-inside: $build exists; a release builds in a new directory" >&2; exit 1; }
mkdir -p "$build"
log=$build.log
elapsed() { echo "$((SECONDS - $1))s"; }

# The archives (suites) whose indexes offer binary package PKG at VERSION.
binary_archives() {
  apt-cache policy "$1" | awk -v v="$2" '
    /^ +(\*\*\* )?[^ ]+ [0-9]+$/ { here = ($1 == v || ($1 == "***" && $2 == v)); next }
    here && $2 ~ /^[a-z]+:\/\// { split($3, s, "/"); print s[1] }' | sort -u | paste -sd, -
}
# The archives whose source indexes list source package PKG at VERSION.
source_archives() {
  local f
  for f in /var/lib/apt/lists/*_source_Sources*; do
    # apt keeps the indexes compressed or not; apt-helper reads both.
    /usr/lib/apt/apt-helper cat-file "$f" | awk -v p="$1" -v v="$2" '
      /^Package: / { pk = $2 } /^Version: / && pk == p && $2 == v { found = 1 } END { exit !found }' &&
      basename "$f" | sed -E 's/.*_dists_([^_]+)_.*/\1/'
  done | sort -u | paste -sd, -
}

# libloc: the newest source version the root's indexes list.
loc_version=$(apt-cache showsrc libloc | sed -n 's/^Version: //p' | sort -V | tail -n1)
[[ -n "$loc_version" ]] || { echo "release-linux-inside: the root lists no libloc source package" >&2; exit 1; }
loc_key=$( (echo "libloc $loc_version"; cat "$src/scripts/libloc-build.sh"; g++ --version | head -n1
  dpkg-query -W -f='${Version}\n' libssl-dev) | sha256sum | cut -c1-16)
loc_prefix=/var/cache/virelle-scanner/libloc-$loc_version-$loc_key
if [[ ! -f "$loc_prefix/.complete" ]]; then
  echo "=== libloc $loc_version: building the static library (cached afterwards)" >&2
  start=$SECONDS
  work=/var/cache/virelle-scanner/build-libloc
  rm -rf "$work" "$loc_prefix"
  mkdir -p "$work"
  (cd "$work" && apt-get source -qq "libloc=$loc_version" >"$work.log" 2>&1) ||
    { tail -n 20 "$work.log" >&2; exit 1; }
  "$src/scripts/libloc-build.sh" "$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n1)" "$loc_prefix" \
    >>"$work.log" 2>&1 || { tail -n 40 "$work.log" >&2; exit 1; }
  touch "$loc_prefix/.complete"
  rm -rf "$work"
  # Builds of other versions or keys are not used again.
  find /var/cache/virelle-scanner -mindepth 1 -maxdepth 1 -name 'libloc-*' ! -path "$loc_prefix" -exec rm -rf {} +
  echo "=== libloc $loc_version built in $(elapsed "$start")" >&2
fi
export PKG_CONFIG_PATH=$loc_prefix/lib/pkgconfig

# The packages whose files end up in the executable or make it: the owners
# of the compiler, the linker and each static library linked in.
owner() {
  local path package
  for path in "$(realpath "$1")" "$1"; do
    package=$(dpkg-query -S "$path" 2>/dev/null | head -n1 | cut -d: -f1)
    [[ -z "$package" ]] || { echo "$package"; return; }
  done
  echo "release-linux-inside: no package owns $1" >&2
  return 1
}
files=("$(command -v g++)" "$(command -v ld)" "$(command -v cmake)")
for lib in libstdc++.a libc.a libssl.a libcrypto.a libcares.a libnghttp2.a libz.a libzstd.a; do
  files+=("$(g++ -print-file-name="$lib")")
done
owners=()
for f in "${files[@]}"; do owners+=("$(owner "$f")"); done
mapfile -t packages < <(printf '%s\n' "${owners[@]}" | sort -u)
{
  echo "built in Debian $(cat /etc/debian_version) with (package version, archive):"
  for p in "${packages[@]}"; do
    v=$(dpkg-query -W -f='${Version}' "$p")
    echo "  $p $v $(binary_archives "$p" "$v")"
  done
  echo "  libloc source $loc_version $(source_archives libloc "$loc_version") (built static by scripts/libloc-build.sh)"
} >/out/packages.txt

echo "=== linux-x86_64 release build (libssl-dev $(dpkg-query -W -f='${Version}' libssl-dev)," \
  "libc-ares-dev $(dpkg-query -W -f='${Version}' libc-ares-dev)," \
  "libnghttp2-dev $(dpkg-query -W -f='${Version}' libnghttp2-dev), libloc $loc_version," \
  "$(g++ --version | head -n1))" >&2
[[ -z "$user" ]] || chown "$user" "$build"
run() { "${as_user[@]}" "${clock[@]}" "$@"; }
((${#as_user[@]} + ${#clock[@]} == 0)) ||
  echo "=== linux-x86_64 release build as user $(run id -un), wall clock $(run date -u '+%F %T')" >&2
{ run cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVIRELLE_STATIC=ON -DVIRELLE_BUILD_TESTS=OFF \
    -DVIRELLE_REPRODUCIBLE=ON &&
  run cmake --build "$build" --target virelle-scanner -j"$(nproc)"; } >"$log" 2>&1 ||
  { tail -n 80 "$log" >&2; exit 1; }
strip -o /out/virelle-scanner "$build/virelle-scanner"
