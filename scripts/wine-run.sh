#!/usr/bin/env bash
# Runs a Windows program under Wine (the cross build's
# CMAKE_CROSSCOMPILING_EMULATOR, and the end-to-end tests' way to start the
# Windows executable).
#   scripts/wine-run.sh program.exe [arg ...]
# Wine opens sockets in its wineserver's network namespace, not in the
# program's, so a program run here could reach the host's network through a
# wineserver started elsewhere. This refuses to run unless WINEPREFIX is one
# that scripts/wine-in-netns.sh made for the namespace this process is in,
# whose wineserver it started there and checked with a canary connection.
set -euo pipefail
marker=${WINEPREFIX:+$WINEPREFIX/.virelle-netns}
if [[ -z "$marker" || ! -f "$marker" || "$(cat "$marker")" != "$(readlink /proc/self/ns/net)" ]]; then
  echo "wine-run: refusing to run $1: not inside a namespace prepared by scripts/wine-in-netns.sh" >&2
  exit 125
fi
exec /usr/lib/wine/wine64 "$@"
