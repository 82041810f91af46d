#!/usr/bin/env bash
# Builds the scanner (Release) and runs it with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" >&2
build="$root/build/release"
log="$build.log"
mkdir -p "$root/build"
{ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVIRELLE_BUILD_TESTS=OFF &&
  cmake --build "$build" --target virelle-scanner -j"$(nproc)"; } >"$log" 2>&1 ||
  { tail -n 60 "$log" >&2; echo "build failed; full log in $log" >&2; exit 1; }
exec "$build/virelle-scanner" "$@"
