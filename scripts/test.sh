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
#   scripts/test.sh --quick [ctest args...]   the plain build and its suite only
# While a suite's tests run they leave much of the machine idle (they wait
# on servers, timeouts and each other), so the builds of later stages run
# beside them at idle priority (SCHED_IDLE: they get only what the tests do
# not use, and a test's process always runs first): the sanitizer builds,
# the Windows libraries (scripts/windows-deps.sh), the Debian 13 build and
# the fuzz targets' build. A stage whose build is still under way waits for
# it (each build directory has a lock) and then finds it done; while a stage
# waits so, the build it waits for runs at normal priority, since at idle
# priority any other work on the machine would go before it. Their output
# goes to build/background.log, shown if one fails; a stage whose build
# failed there builds again itself and shows why.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick=false
if [[ "${1:-}" == "--quick" ]]; then
  quick=true
  shift
fi
"$root/scripts/install-deps.sh" --test
# The tests find the Debian 13 root (an OpenSSL 3.5 peer) where the scripts
# keep it.
export VIRELLE_DEBIAN13_ROOT=${VIRELLE_DEBIAN13_ROOT:-${VIRELLE_CACHE:-/var/cache/virelle-scanner}/debian13-root}
$quick || "$root/scripts/debian13.sh" --prepare
jobs=$(nproc)
mkdir -p "$root/build"
# The test builds (not the release's, which build from nothing) compile
# through ccache, whose entries are keyed on the preprocessed source, the
# compiler and its flags. Paths inside the checkout count relative to it,
# and the build directory not at all, so a fresh clone elsewhere finds the
# entries of the last one (its debug information then names that one's
# build directory). CMake takes the launchers from the environment.
export CCACHE_DIR=${VIRELLE_CACHE:-/var/cache/virelle-scanner}/ccache CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=8G CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache

# Configures and builds suite NAME with sanitizer SANITIZE in build/test-NAME,
# holding that directory's lock (the background builds take it too).
build_suite() {
  local name=$1 sanitize=$2
  local build="$root/build/test-$name"
  (
    flock 8
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIRELLE_SANITIZE="$sanitize" >"$build.log" 2>&1 ||
      { cat "$build.log"; exit 1; }
    cmake --build "$build" -j"$jobs" >>"$build.log" 2>&1 || { tail -n 80 "$build.log"; exit 1; }
  ) 8>"$build.lock"
}

run_suite() {
  local name=$1 sanitize=$2
  local build="$root/build/test-$name"
  echo "=== $name build" >&2
  build_suite "$name" "$sanitize"
  echo "=== $name tests" >&2
  (cd "$build" && "$root/scripts/in-netns.sh" "$build/tests/netns-hosts" \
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
    "$root/build/test-plain/tests/netns-hosts" ctest --output-on-failure -j"$jobs" -L e2e "$@")
  "$root/scripts/test-windows.sh" --e2e "$root/build/test-plain" "$windows" "$@"
}

# The later stages' builds, one after another at idle priority. Each stage
# below finds its build done or waits for it; none depends on their order.
# They run in a process group of their own, ended with the script; the step
# under way is named in build/background.step.
background=
background_log=$root/build/background.log
background_step=$root/build/background.step
start_background() {
  set -m
  (
    exec >"$background_log" 2>&1
    step() {
      # Each step starts at idle priority, whatever the one before ran at.
      chrt --idle --pid 0 "$BASHPID"
      echo "$1" >"$background_step"
      echo "=== $1"
      shift
      local start=$SECONDS
      "$@"
      echo "=== done in $((SECONDS - start))s"
    }
    windows_libraries() { VIRELLE_DEPS_JOBS=$jobs "$root/scripts/windows-deps.sh" >/dev/null; }
    step "asan build" build_suite asan address
    step "tsan build" build_suite tsan thread
    step "windows libraries" windows_libraries
    step "debian13 build" "$root/scripts/debian13.sh" --build
    step "fuzz build" "$root/scripts/fuzz.sh" --build
    echo "(all done)" >"$background_step"
  ) </dev/null &
  background=$!
  set +m
}
# Runs the rest of the arguments after `--` as a stage that needs the
# background steps named before it: when one of them is under way, the
# background runs at normal priority until that step ends.
needs() {
  local steps=() current pid
  while [[ "$1" != -- ]]; do
    steps+=("$1")
    shift
  done
  shift
  if [[ -n "$background" ]]; then
    current=$(cat "$background_step" 2>/dev/null || true)
    if printf '%s\n' "${steps[@]}" | grep -qxF -- "$current"; then
      echo "=== waiting for the background's $current, now at normal priority" >&2
      for pid in $(pgrep -g "$background"); do
        chrt --other --all-tasks --pid 0 "$pid" 2>/dev/null || true
      done
    fi
  fi
  "$@"
}
# Waits for the background builds, at normal priority; fails with their
# output when one failed.
wait_background() {
  [[ -n "$background" ]] || return 0
  local status=0 pid
  for pid in $(pgrep -g "$background"); do
    chrt --other --all-tasks --pid 0 "$pid" 2>/dev/null || true
  done
  wait "$background" || status=$?
  background=
  if ((status)); then
    cat "$background_log" >&2
    echo "=== a background build failed ($status)" >&2
    return 1
  fi
}
stop_background() {
  [[ -z "$background" ]] || kill -- "-$background" 2>/dev/null || true
}
trap stop_background EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

if $quick; then
  run_suite plain "" "$@"
  echo "=== plain suite passed (--quick: the other suites did not run)" >&2
  exit 0
fi
echo "=== plain build" >&2
build_suite plain ""
start_background
run_suite plain "" "$@"
needs "asan build" -- run_suite asan address "$@"
needs "tsan build" -- run_suite tsan thread "$@"
needs "debian13 build" -- "$root/scripts/debian13.sh" "$@"
needs "windows libraries" -- "$root/scripts/test-windows.sh" "$root/build/test-plain" "$@"
# The release builds in the Debian 13 root and with the Windows libraries.
needs "windows libraries" "debian13 build" -- run_release "$@"
wait_background
"$root/scripts/fuzz.sh"
echo "=== all suites passed" >&2
