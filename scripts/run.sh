#!/usr/bin/env bash
# Builds the scanner (Release) and runs it with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" >&2
build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVIRELLE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target virelle-scanner -j"$(nproc)" >/dev/null
exec "$build/virelle-scanner" "$@"
