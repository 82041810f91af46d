#!/usr/bin/env bash
# Runs a command that starts Windows programs under Wine, inside the test
# network namespace that scripts/in-netns.sh made:
#   scripts/in-netns.sh BUILD/tests/netns-hosts scripts/wine-in-netns.sh command [arg ...]
# Wine's sockets are opened by the wineserver, in the namespace where that
# server was started, whatever namespace the program runs in. So this makes a
# fresh WINEPREFIX for this namespace, starts its wineserver here (persistent
# for the command's life, which also saves Wine's start-up for each program),
# and proves with a canary before anything else runs: a Windows program
# under Wine must reach a listener on this namespace's loopback. It refuses to
# run the command otherwise. The prefix and its server are removed on every
# path. The command sees WINEPREFIX, WINEDEBUG=-all and the namespace's hosts
# file as the Windows one.
# A template prefix, made once per Wine version, is kept in the project's
# cache directory (VIRELLE_CACHE, /var/cache/virelle-scanner by default).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
[[ $(id -u) -eq 0 ]] || { echo "wine-in-netns: must run as root" >&2; exit 1; }
[[ -n "${VIRELLE_TEST_NETNS:-}" ]] ||
  { echo "wine-in-netns: run inside scripts/in-netns.sh" >&2; exit 1; }
[[ "$(readlink /proc/self/ns/net)" != "$(readlink /proc/1/ns/net)" ]] ||
  { echo "wine-in-netns: this is the host's network namespace; refusing" >&2; exit 1; }

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
cache=${VIRELLE_CACHE:-/var/cache/virelle-scanner}
mkdir -p "$cache"
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and Wine would offer to fetch them.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

prefix=$(mktemp -d "/tmp/virelle-wine-$VIRELLE_TEST_NETNS.XXXXXX")
work=$(mktemp -d /tmp/virelle-wine-canary.XXXXXX)
cleanup() {
  WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null || true
  rm -rf "$prefix" "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The template: a prefix as wineboot makes it, made inside this namespace
# with its own short-lived wineserver.
wine_version=$(dpkg-query -W -f='${Version}' wine64)
template=$cache/wine-prefix-$wine_version
exec 8>"$template.lock"
flock 8
if [[ ! -f "$template/.complete" ]]; then
  echo "=== wine-in-netns: making the Wine prefix template (once per Wine version)" >&2
  rm -rf "$template"
  mkdir -p "$template"
  WINEPREFIX=$template "$wine" wineboot --init >/dev/null 2>&1
  WINEPREFIX=$template "$wineserver" -w
  touch "$template/.complete"
fi
cp -a "$template/." "$prefix/"
flock -u 8
rm -f "$prefix/.complete"
export WINEPREFIX=$prefix
cp /etc/hosts "$prefix/drive_c/windows/system32/drivers/etc/hosts"

"$wineserver" -p
# The first program of a new wineserver starts the session's services
# (services.exe, rpcss, plugplay); nothing runs before it has succeeded.
# Wine's own error lines, which WINEDEBUG=-all keeps out of every test's
# output, are kept for the message when it has not.
if ! WINEDEBUG=err+all,fixme-all timeout 120 "$wine" cmd /c exit >/dev/null 2>"$work/warm-up.err"; then
  cat "$work/warm-up.err" >&2
  echo "wine-in-netns: Wine's first program in this prefix failed or hung; refusing to run" >&2
  exit 1
fi

# The canary, built for both sides once per source version.
canary_src=$src/scripts/wine-canary.c
canary=$cache/wine-canary-$(sha256sum "$canary_src" | cut -c1-16)
exec 7>"$canary.lock"
flock 7
if [[ ! -f "$canary.exe" || ! -f "$canary-listen" ]]; then
  x86_64-w64-mingw32-gcc-posix -O2 -Wall -o "$canary.exe.tmp" "$canary_src" -lws2_32
  gcc -O2 -Wall -o "$canary-listen.tmp" "$canary_src"
  mv "$canary.exe.tmp" "$canary.exe"
  mv "$canary-listen.tmp" "$canary-listen"
fi
flock -u 7
token="canary-$$-$RANDOM$RANDOM"
"$canary-listen" listen >"$work/listener.out" &
listener=$!
port=
for _ in $(seq 100); do
  port=$(head -n1 "$work/listener.out")
  [[ -z "$port" ]] || break
  sleep 0.1
done
[[ -n "$port" ]] || { echo "wine-in-netns: canary listener did not start" >&2; exit 1; }
# The marker wine-run.sh checks is written only after the canary passes;
# the canary itself runs Wine directly.
if ! "$wine" "$canary.exe" "$port" "$token" 2>"$work/canary.err"; then
  cat "$work/canary.err" >&2
  echo "wine-in-netns: a Windows program under Wine could not reach this namespace's loopback; refusing to run" >&2
  exit 1
fi
wait "$listener" || true
if [[ "$(sed -n 2p "$work/listener.out")" != "$token" ]]; then
  echo "wine-in-netns: the canary's connection did not arrive inside this namespace; refusing to run" >&2
  exit 1
fi
readlink /proc/self/ns/net >"$prefix/.virelle-netns"

status=0
"$@" || status=$?
exit $status
