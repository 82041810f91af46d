#!/usr/bin/env bash
# Builds the scanner (Release) and runs it with the given arguments. It
# installs only what building and running need (no test framework), and the
# build's progress goes to standard error, so standard output carries the
# scanner's results alone. The build's output is also kept in a log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --run >&2
build="$root/build/release"
log="$build.log"
mkdir -p "$root/build"
echo "building virelle-scanner (Release) in $build; log in $log" >&2
{ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVIRELLE_BUILD_TESTS=OFF &&
  cmake --build "$build" --target virelle-scanner -j"$(nproc)"; } 2>&1 | tee "$log" >&2 ||
  { echo "build failed; full log in $log" >&2; exit 1; }
exec "$build/virelle-scanner" "$@"
