#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang-14 under AddressSanitizer
# and UndefinedBehaviorSanitizer, in a build directory of their own, and runs
# each for a bounded time on a copy of its seed corpus (the checkout is never
# written to). A failing input is saved under build/fuzz/artifacts/ and its
# bytes are printed.
#   scripts/fuzz.sh [-t SECONDS] [TARGET ...]   (default 20 s, every target)
# FUZZ_SECONDS sets the default time as well.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-20}
if [[ "${1:-}" == "-t" ]]; then
  seconds=$2
  shift 2
fi

build="$root/build/fuzz"
mkdir -p "$build"
echo "=== fuzz build" >&2
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVIRELLE_FUZZ=ON -DVIRELLE_BUILD_TESTS=OFF -DVIRELLE_SANITIZE=address >"$build.log" 2>&1 ||
  { cat "$build.log"; exit 1; }
cmake --build "$build" -j"$(nproc)" --target virelle_fuzzers >>"$build.log" 2>&1 ||
  { tail -n 80 "$build.log"; exit 1; }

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
failed=()
for t in "${targets[@]}"; do
  exe="$build/fuzz/fuzz_$t"
  [[ -x "$exe" ]] || { echo "fuzz: no target $t" >&2; exit 1; }
  corpus="$work/$t"
  mkdir -p "$corpus"
  [[ -d "$root/fuzz/corpus/$t" ]] && cp -R "$root/fuzz/corpus/$t/." "$corpus/"
  dict=()
  [[ -f "$root/fuzz/dict/$t.dict" ]] && dict=(-dict="$root/fuzz/dict/$t.dict")
  echo "=== fuzz $t (${seconds}s)" >&2
  log="$work/$t.log"
  rm -f "$artifacts/$t"-*
  if "$exe" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=4096 -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$corpus" >"$log" 2>&1; then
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
