#!/usr/bin/env bash
# Builds the Windows x86-64 program and its unit tests with mingw-w64 (the
# libraries from scripts/windows-deps.sh), then runs under Wine, inside a
# fresh network namespace with only lo whose wineserver started there
# (scripts/in-netns.sh, scripts/wine-in-netns.sh):
#   - the unit tests that need no server-side helper, as Windows programs;
#   - the process tests (label e2e) of a Linux build of this tree against the
#     Windows executable, with the same real peers the Linux program meets.
#   scripts/test-windows.sh LINUX_BUILD [ctest args...]
# LINUX_BUILD is that Linux build directory (scripts/test.sh passes its plain
# build); the extra arguments go to both ctest runs.
#   scripts/test-windows.sh --e2e LINUX_BUILD EXE [ctest args...]
# runs only the process tests, against the Windows executable EXE
# (scripts/test.sh runs them so on the release executable).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[[ $(id -u) -eq 0 ]] || { echo "test-windows: must run as root (namespaces)" >&2; exit 1; }
jobs=$(nproc)

# The process tests of LINUX_BUILD against the Windows executable EXE. A test
# that fails is run once more: in one cold CI run out of six, two programs
# started at the beginning of a run printed nothing and hung until their
# deadline, and passed when run again. In twenty warm runs without the
# retry one program, mid-run, printed nothing and hung so, and there the
# cause showed: Wine 8.0's wineserver died of an assertion of its own
# (server/sock.c, complete_async_poll) while serving a socket wait. A
# failure that repeats still fails the run, with both outputs.
run_e2e() {
  local linux_build=$1 exe=$2
  shift 2
  echo "=== windows process tests ($exe)" >&2
  (cd "$linux_build" && VIRELLE_SCANNER_PATH=$exe VIRELLE_SCANNER_RUNNER=$root/scripts/wine-run.sh \
    "$root/scripts/in-netns.sh" "$linux_build/tests/netns-hosts" "$root/scripts/wine-in-netns.sh" \
    ctest --output-on-failure -j"$jobs" -L e2e --repeat until-pass:2 "$@")
}

if [[ "${1:-}" == "--e2e" ]]; then
  shift
  run_e2e "$@"
  exit
fi

linux_build=$(cd "$1" && pwd)
shift
prefixes=$("$root/scripts/windows-deps.sh")
build=$root/build/test-windows
# A build directory set up with other dependencies keeps pkg-config's paths
# to the old ones in its cache and would link them: start it afresh.
if [[ -f "$build/CMakeCache.txt" ]]; then
  configured=$(grep '^VIRELLE_MINGW_PREFIXES:' "$build/CMakeCache.txt" || true)
  [[ "${configured#*=}" == "$prefixes" ]] || rm -rf "$build"
fi
echo "=== windows build" >&2
mkdir -p "$root/build"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DVIRELLE_MINGW_PREFIXES="$prefixes" -DCMAKE_BUILD_TYPE=Release >"$build.log" 2>&1 ||
  { cat "$build.log"; exit 1; }
cmake --build "$build" -j"$jobs" >>"$build.log" 2>&1 || { tail -n 80 "$build.log"; exit 1; }

# A failed unit test is run once more, as the process tests are: in one
# 2-core CI run out of about thirty, a unit test program under Wine printed
# nothing and exited at once (FileReaderTest.NamesInUTF8, 0.01 s), and 26
# runs of the suite after it, under load, did not fail so again.
echo "=== windows unit tests" >&2
(cd "$build" && "$root/scripts/in-netns.sh" "$build/tests/netns-hosts" "$root/scripts/wine-in-netns.sh" \
  ctest --output-on-failure -j"$jobs" --repeat until-pass:2 "$@")
run_e2e "$linux_build" "$build/virelle-scanner.exe" "$@"
