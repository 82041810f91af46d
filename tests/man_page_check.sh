#!/bin/sh
# The manual page renders without a single warning from groff, through man
# as a user reads it, and lexgrog finds its NAME line (as mandb needs it).
set -eu
page=$1
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "$warnings"
  exit 1
fi
if command -v lexgrog >/dev/null 2>&1; then
  lexgrog "$page" | grep -q 'virelle-scanner - find TLS servers' || { lexgrog "$page"; exit 1; }
fi
