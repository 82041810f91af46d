#!/usr/bin/env bash
# Builds and runs every test: the plain build, then AddressSanitizer with
# UndefinedBehaviorSanitizer, then ThreadSanitizer, then a plain build on
# Debian 13 with OpenSSL 3.5 in a chroot (scripts/debian13.sh), then the
# Windows build under Wine, its unit tests and the plain build's process
# tests on its executable (scripts/test-windows.sh), then the release
# executables (scripts/release.sh, which fails unless they are static) under
# the plain build's process tests, then the fuzz targets for a bounded time
# each (scripts/fuzz.sh, no network). Each suite runs inside a fresh network
# namespace with only lo (scripts/in-netns.sh).
#   scripts/test.sh [ctest args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --test
"$root/scripts/debian13.sh" --prepare
jobs=$(nproc)

run_suite() {
  local name=$1 sanitize=$2
  local build="$root/build/test-$name"
  echo "=== $name build" >&2
  mkdir -p "$root/build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIRELLE_SANITIZE="$sanitize" >"$build.log" 2>&1 ||
    { cat "$build.log"; return 1; }
  cmake --build "$build" -j"$jobs" >>"$build.log" 2>&1 || { tail -n 80 "$build.log"; return 1; }
  echo "=== $name tests" >&2
  (cd "$build" && "$root/scripts/in-netns.sh" "$root/tests/netns-hosts" \
    ctest --output-on-failure -j"$jobs" "${@:3}")
}

# The process tests (label e2e) once more, on the release executables instead
# of the plain build's program: the Linux one directly, the Windows one under
# Wine.
run_release() {
  echo "=== release build" >&2
  local artifacts linux windows
  artifacts=$("$root/scripts/release.sh")
  linux=$(grep -- '-linux-x86_64$' <<<"$artifacts")
  windows=$(grep -- '-windows-x86_64\.exe$' <<<"$artifacts")
  echo "=== release tests ($linux)" >&2
  (cd "$root/build/test-plain" && VIRELLE_SCANNER_PATH=$linux "$root/scripts/in-netns.sh" \
    "$root/tests/netns-hosts" ctest --output-on-failure -j"$jobs" -L e2e "$@")
  "$root/scripts/test-windows.sh" --e2e "$root/build/test-plain" "$windows" "$@"
}

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_suite plain "" "$@"
run_suite asan address "$@"
run_suite tsan thread "$@"
"$root/scripts/debian13.sh" "$@"
"$root/scripts/test-windows.sh" "$root/build/test-plain" "$@"
run_release "$@"
"$root/scripts/fuzz.sh"
echo "=== all suites passed" >&2
