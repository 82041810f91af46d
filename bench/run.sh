#!/usr/bin/env bash
# The benchmark: the scanner against the floor program (and, for the README's
# comparison, nmap and openssl s_client) on a farm of local TLS servers inside
# a fresh network namespace with only lo; beside them the release binary and
# the floor linked like it. See bench/README.md.
#   bench/run.sh [--quick] [--reps N] [--series "same scale names peers
#                callgrind sparse"] [--no-scanner] [--no-release] [--out DIR]
set -euo pipefail
bench=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$bench")

usage() { sed -n '5,6p' "$0" | sed 's/^# *//' >&2; exit 2; }

reps=5 scale_reps=5 peer_reps=3 scanner_wanted=1 release_wanted=1
series="same scale names peers callgrind sparse"
out=$root/build/bench-results/$(date +%Y%m%d-%H%M%S)
while (($#)); do
  case $1 in
    --quick) reps=2 scale_reps=1 peer_reps=1 ;;
    --reps) reps=$2 scale_reps=$2; shift ;;
    --no-scanner) scanner_wanted=0 release_wanted=0 ;;
    --no-release) release_wanted=0 ;;
    --series) series=$2; shift ;;
    --out) out=$2; shift ;;
    *) usage ;;
  esac
  shift
done
[[ $(id -u) -eq 0 ]] || { echo "bench: must run as root (it makes a network namespace)" >&2; exit 1; }

floor_dir=${VIRELLE_BENCH_FLOOR_DIR:-$root/../shared/bench-floor}
[[ -f "$floor_dir/floor.c" ]] ||
  { echo "bench: no floor.c in $floor_dir (set VIRELLE_BENCH_FLOOR_DIR)" >&2; exit 1; }

"$root/scripts/install-deps.sh" --bench

# Build: the scanner as users get it (Release), the floor and the measuring
# wrapper with the system compiler.
build=$root/build/bench
mkdir -p "$build"
log=$build.log
scanner=
if ((scanner_wanted)); then
  if [[ -n "${VIRELLE_BENCH_SCANNER:-}" ]]; then
    scanner=$(realpath "$VIRELLE_BENCH_SCANNER")
  else
    echo "bench: building the scanner (log: $log)" >&2
    { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVIRELLE_BUILD_TESTS=OFF &&
      cmake --build "$build" --target virelle-scanner -j"$(nproc)"; } >"$log" 2>&1 ||
      { tail -n 60 "$log" >&2; echo "bench: scanner build failed; full log in $log" >&2; exit 1; }
    scanner=$build/virelle-scanner
  fi
fi
cc -O2 -pthread "$floor_dir/floor.c" -o "$build/floor" -lssl -lcrypto
# The release binary (scripts/release.sh, or VIRELLE_BENCH_RELEASE), and the
# floor built the way it is: static, with Debian 13's OpenSSL 3.5, in the root
# that scripts/debian13.sh keeps. So the release binary is measured against
# the system's library and against its own.
release= floor35=
if ((release_wanted)); then
  if [[ -n "${VIRELLE_BENCH_RELEASE:-}" ]]; then
    release=$(realpath "$VIRELLE_BENCH_RELEASE")
  else
    echo "bench: building the release binary (log: $build-release.log)" >&2
    "$root/scripts/release.sh" >"$build-release.log" 2>&1 ||
      { tail -n 40 "$build-release.log" >&2; echo "bench: release build failed" >&2; exit 1; }
    release=$(ls -t "$root"/dist/virelle-scanner-*-linux-x86_64 | head -n 1)
  fi
  mkdir -p "$build/floor35"
  cp "$floor_dir/floor.c" "$build/floor35/floor.c"
  "$root/scripts/debian13.sh" --run "$build/floor35" \
    cc -O2 -static -pthread /out/floor.c -o /out/floor -lssl -lcrypto -lz -lzstd >"$build-floor35.log" 2>&1 ||
    { tail -n 40 "$build-floor35.log" >&2; echo "bench: static floor build failed" >&2; exit 1; }
  floor35=$build/floor35/floor
fi
cc -O2 -Wall -Wextra "$bench/measure.c" -o "$build/measure"

mkdir -p "$out"
out=$(realpath "$out")
work=$(mktemp -d /tmp/virelle-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The chain and the namespace's hosts file: wide.bench.test resolves to one
# address of each wide range, nN.bench.test to 127.0.1.N.
echo "bench: making certificates" >&2
names=(wide.bench.test)
for n in $(seq 0 255); do names+=("n$n.bench.test"); done
"$bench/pki.sh" "$work/pki" "${names[@]}"
{
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n'
  printf '127.0.1.1\twide.bench.test\n127.0.32.1\twide.bench.test\n'
  for n in $(seq 0 255); do printf '127.0.1.%d\tn%d.bench.test\n' "$n" "$n"; done
} >"$work/hosts"

{
  echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "commit: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)," \
    "$(git -C "$root" status --porcelain -- src CMakeLists.txt 2>/dev/null | wc -l) uncommitted source files"
  echo "machine: $(nproc) cpus, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "openssl: $(openssl version)"
  [[ -z "$release" ]] || echo "release: $release, $(grep -aoE 'OpenSSL [0-9]+\.[0-9]+\.[0-9]+' "$release" | head -n 1)"
  echo "nginx: $(nginx -v 2>&1)"
  echo "series: $series"
  echo "reps: $reps (/24), $scale_reps (/19), peers $peer_reps"
} >"$out/info.txt"

echo "bench: running the series in a private namespace; results in $out" >&2
BENCH_DIR=$bench BENCH_PKI=$work/pki BENCH_OUT=$out BENCH_MEASURE=$build/measure \
  BENCH_FLOOR=$build/floor BENCH_SCANNER=$scanner BENCH_RELEASE=$release BENCH_FLOOR35=$floor35 BENCH_REPS=$reps BENCH_SCALE_REPS=$scale_reps \
  BENCH_PEER_REPS=$peer_reps BENCH_SERIES=$series BENCH_TIMEOUT=${BENCH_TIMEOUT:-4} \
  BENCH_SCALE_TIMEOUT=${BENCH_SCALE_TIMEOUT:-60} \
  BENCH_FLOOR_ARGS=${BENCH_FLOOR_ARGS--s} BENCH_CAP=${BENCH_CAP:-600} \
  "$root/scripts/in-netns.sh" "$work/hosts" "$bench/farm.sh"

"$bench/summarize.sh" "$out" | tee "$out/summary.txt"
