#!/usr/bin/env bash
# scripts/release-archive.sh packs the same bytes from the same files and
# epoch, whatever their modes, times and paths and the umask; an unpacked
# archive checks itself with its SHA256SUMS and keeps the executable bit.
set -euo pipefail
archiver=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SOURCE_DATE_EPOCH=1767225600
for copy in one two; do
  mkdir -p "$work/$copy/in"
  printf '#!/bin/sh\necho hi\n' >"$work/$copy/in/program"
  printf 'read me\n' >"$work/$copy/in/README.md"
  printf 'complete -F _x x\n' >"$work/$copy/in/completion"
done
chmod 755 "$work/one/in/program"
chmod 700 "$work/two/in/program"
chmod 600 "$work/two/in/README.md"
touch -d '2001-02-03 04:05:06' "$work/two/in/"*
for copy in one two; do
  for ext in tar.gz zip; do
    (cd "$work/$copy" && umask 077 && "$archiver" "out.$ext" top in/program=program in/README.md=README.md \
      in/completion=bash-completion/x)
  done
done
for ext in tar.gz zip; do
  cmp "$work/one/out.$ext" "$work/two/out.$ext" || { echo "the two .$ext archives differ"; exit 1; }
done
mkdir "$work/unpacked"
tar -C "$work/unpacked" -xzf "$work/one/out.tar.gz"
(cd "$work/unpacked/top" && sha256sum --quiet -c SHA256SUMS)
[[ -x "$work/unpacked/top/program" && ! -x "$work/unpacked/top/README.md" ]] || { echo "modes not kept"; exit 1; }
[[ "$(cd "$work/unpacked/top" && cut -d' ' -f3 SHA256SUMS | tr '\n' ' ')" == "README.md bash-completion/x program " ]] ||
  { echo "SHA256SUMS lists: $(cat "$work/unpacked/top/SHA256SUMS")"; exit 1; }
if command -v unzip >/dev/null; then
  [[ "$(unzip -Z1 "$work/one/out.zip" | tr '\n' ' ')" == "top/README.md top/SHA256SUMS top/bash-completion/x top/program " ]] ||
    { unzip -l "$work/one/out.zip"; exit 1; }
fi
