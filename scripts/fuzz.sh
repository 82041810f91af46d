#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang-14 under AddressSanitizer
# and UndefinedBehaviorSanitizer, in a build directory of their own, and runs
# each for a bounded time on a copy of its seed corpus (the checkout is never
# written to). A failing input is saved under build/fuzz/artifacts/ and its
# bytes are printed. libFuzzer runs on one core, so as many targets run at
# once as the machine has cores, each for its whole time.
#   scripts/fuzz.sh [-t SECONDS] [TARGET ...]   (default 20 s, every target)
#   scripts/fuzz.sh --build                     only build them
# FUZZ_SECONDS sets the default time as well.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-20}
build_only=false
if [[ "${1:-}" == "--build" ]]; then
  build_only=true
elif [[ "${1:-}" == "-t" ]]; then
  seconds=$2
  shift 2
fi

build="$root/build/fuzz"
mkdir -p "$build"
echo "=== fuzz build" >&2
# One build at a time in the directory (scripts/test.sh builds it ahead).
exec 8>"$build.lock"
flock 8
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVIRELLE_FUZZ=ON -DVIRELLE_BUILD_TESTS=OFF -DVIRELLE_SANITIZE=address >"$build.log" 2>&1 ||
  { cat "$build.log"; exit 1; }
cmake --build "$build" -j"$(nproc)" --target virelle_fuzzers >>"$build.log" 2>&1 ||
  { tail -n 80 "$build.log"; exit 1; }
$build_only && exit 0

targets=("$@")
if ((${#targets[@]} == 0)); then
  for exe in "$build"/fuzz/fuzz_*; do
    [[ -x "$exe" ]] && targets+=("${exe##*/fuzz_}")
  done
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/virelle-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
artifacts="$build/artifacts"
mkdir -p "$artifacts"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Runs target T, leaving its log and its exit status in the work directory.
fuzz_one() {
  local t=$1 exe="$build/fuzz/fuzz_$1" corpus="$work/$1" status=0
  mkdir -p "$corpus"
  [[ -d "$root/fuzz/corpus/$t" ]] && cp -R "$root/fuzz/corpus/$t/." "$corpus/"
  local dict=()
  [[ -f "$root/fuzz/dict/$t.dict" ]] && dict=(-dict="$root/fuzz/dict/$t.dict")
  rm -f "$artifacts/$t"-*
  "$exe" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$corpus" >"$work/$t.log" 2>&1 ||
    status=$?
  echo "$status" >"$work/$t.status"
}
for t in "${targets[@]}"; do
  [[ -x "$build/fuzz/fuzz_$t" ]] || { echo "fuzz: no target $t" >&2; exit 1; }
done
# One core each; at most four at once, since each may take up to its 2 GB
# limit.
parallel=$(nproc)
((parallel <= 4)) || parallel=4
echo "=== fuzz: ${#targets[@]} targets, ${seconds}s each, $parallel at a time" >&2
running=0
for t in "${targets[@]}"; do
  if ((running == parallel)); then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
wait

failed=()
for t in "${targets[@]}"; do
  echo "=== fuzz $t (${seconds}s)" >&2
  log="$work/$t.log"
  if [[ "$(cat "$work/$t.status" 2>/dev/null)" == 0 ]]; then
    grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units)' "$log" | tail -n 2 >&2 || true
  else
    tail -n 60 "$log" >&2
    for a in "$artifacts/$t"-*; do
      [[ -f "$a" ]] || continue
      echo "--- $a" >&2
      od -An -c "$a" | head -n 20 >&2
    done
    failed+=("$t")
  fi
done

if ((${#failed[@]})); then
  echo "=== fuzz failed: ${failed[*]}" >&2
  exit 1
fi
echo "=== fuzz: ${#targets[@]} targets passed" >&2
