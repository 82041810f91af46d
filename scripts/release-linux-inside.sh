#!/usr/bin/env bash
# Runs inside the Debian 13 root (scripts/release.sh calls it through
# scripts/debian13.sh --run): builds the read-only source at /src/virelle as
# one fully static executable against Debian 13's static OpenSSL, c-ares and
# nghttp2,
# in /build/release-linux-x86_64 (kept between runs), and writes it stripped
# to /out/virelle-scanner.
set -euo pipefail
src=/src/virelle
build=/build/release-linux-x86_64
log=$build.log
mkdir -p /build

echo "=== linux-x86_64 release build (libssl-dev $(dpkg-query -W -f='${Version}' libssl-dev)," \
  "libc-ares-dev $(dpkg-query -W -f='${Version}' libc-ares-dev)," \
  "libnghttp2-dev $(dpkg-query -W -f='${Version}' libnghttp2-dev), $(g++ --version | head -n1))" >&2
{ cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVIRELLE_STATIC=ON -DVIRELLE_BUILD_TESTS=OFF &&
  cmake --build "$build" --target virelle-scanner -j"$(nproc)"; } >"$log" 2>&1 ||
  { tail -n 80 "$log" >&2; exit 1; }
strip -o /out/virelle-scanner "$build/virelle-scanner"
