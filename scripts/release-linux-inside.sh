#!/usr/bin/env bash
# Runs inside the Debian 13 root (scripts/release.sh calls it through
# scripts/debian13.sh --run): builds the read-only source at /src/virelle as
# one fully static executable against Debian 13's static OpenSSL, c-ares and
# nghttp2, in the new directory BUILD (under the root's /tmp, which is empty
# on every run), and writes it stripped to /out/virelle-scanner, with the
# versions of the packages it was built with in /out/packages.txt.
#   release-linux-inside.sh SOURCE_DATE_EPOCH BUILD
set -euo pipefail
src=/src/virelle
export SOURCE_DATE_EPOCH=$1
build=$2
[[ ! -e "$build" ]] || { echo "release-linux-inside: $build exists; a release builds in a new directory" >&2; exit 1; }
mkdir -p "$build"
log=$build.log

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
  echo "built in Debian $(cat /etc/debian_version) with:"
  dpkg-query -W -f='  ${Package} ${Version}\n' "${packages[@]}"
} >/out/packages.txt

echo "=== linux-x86_64 release build (libssl-dev $(dpkg-query -W -f='${Version}' libssl-dev)," \
  "libc-ares-dev $(dpkg-query -W -f='${Version}' libc-ares-dev)," \
  "libnghttp2-dev $(dpkg-query -W -f='${Version}' libnghttp2-dev), $(g++ --version | head -n1))" >&2
{ cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVIRELLE_STATIC=ON -DVIRELLE_BUILD_TESTS=OFF \
    -DVIRELLE_REPRODUCIBLE=ON &&
  cmake --build "$build" --target virelle-scanner -j"$(nproc)"; } >"$log" 2>&1 ||
  { tail -n 80 "$log" >&2; exit 1; }
strip -o /out/virelle-scanner "$build/virelle-scanner"
