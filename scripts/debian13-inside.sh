#!/usr/bin/env bash
# Runs inside the Debian 13 root (scripts/debian13.sh calls it): builds the
# read-only source at /src/virelle in /build/plain, a plain build without
# sanitizers kept between runs, and runs its tests.
#   debian13-inside.sh [ctest args...]
#   debian13-inside.sh --build        only the build
set -euo pipefail
src=/src/virelle
build=/build/plain
log=/build/plain.log
jobs=$(nproc)
mkdir -p /build

echo "=== debian13 build ($(openssl version | cut -d' ' -f1-2), $(g++ --version | head -n1))" >&2
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIRELLE_SANITIZE= >"$log" 2>&1 ||
  { cat "$log"; exit 1; }
cmake --build "$build" -j"$jobs" >>"$log" 2>&1 || { tail -n 80 "$log"; exit 1; }
[[ "${1:-}" != --build ]] || exit 0
echo "=== debian13 tests" >&2
cd "$build"
ctest --output-on-failure -j"$jobs" "$@"
