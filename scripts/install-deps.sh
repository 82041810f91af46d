#!/usr/bin/env bash
# Installs, with apt-get, whatever the build and the tests need and the
# machine lacks. Safe to run any number of times: it does nothing when every
# package is present.
#   scripts/install-deps.sh --run    what building and running the program need
#   scripts/install-deps.sh          that and the test framework: the build with its tests
#   scripts/install-deps.sh --test   also the test peers and tools
#   scripts/install-deps.sh --bench  also the benchmark's farm, peers and tools
set -euo pipefail

case "${1:-}" in
  "" | --run | --test | --bench) ;;
  *) echo "install-deps: unknown mode ${1} (use --run, --test, --bench or none)" >&2; exit 2 ;;
esac

packages=(g++ cmake make pkg-config libssl-dev libc-ares-dev libnghttp2-dev libloc-dev)
[[ "${1:-}" == "--run" ]] || packages+=(libgtest-dev libgmock-dev)
if [[ "${1:-}" == "--test" ]]; then
  # python3 runs the layering check (tests/layering_check.py); ccache keeps
  # the test builds' objects (scripts/test.sh); zip and unzip make and read
  # the release archives (scripts/release-archive.sh and its test).
  packages+=(iproute2 openssl nginx-light haproxy tmux jq debootstrap file python3 ccache zip unzip)
  # The fuzz targets (scripts/fuzz.sh): clang with libFuzzer and the
  # sanitizer runtimes, and the JSON parser their checks use.
  packages+=(clang-14 libclang-rt-14-dev nlohmann-json3-dev)
elif [[ "${1:-}" == "--bench" ]]; then
  # bench/run.sh: the nginx farm in a namespace, the two peer tools it is
  # compared with, callgrind for instruction counts, jq for the results.
  packages+=(iproute2 openssl nginx-light jq nmap valgrind)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
