#!/usr/bin/env bash
# Packs the files of one platform's release into one archive, reproducibly:
# the same files and SOURCE_DATE_EPOCH give the same bytes, whoever runs it,
# wherever and whenever (names sorted, every date the epoch, owner 0, modes
# 755 for executables and 644 for the rest, no extra attributes).
#   scripts/release-archive.sh ARCHIVE TOP FILE=NAME ...
# ARCHIVE ends in .tar.gz or .zip; each FILE goes in as TOP/NAME (NAME may
# hold a directory), and TOP/SHA256SUMS lists the checksums of them all, so
# `sha256sum -c SHA256SUMS` checks an unpacked archive. SOURCE_DATE_EPOCH
# must be set.
set -euo pipefail
[[ $# -ge 3 ]] || { echo "usage: scripts/release-archive.sh ARCHIVE TOP FILE=NAME ..." >&2; exit 2; }
[[ -n "${SOURCE_DATE_EPOCH:-}" ]] || { echo "release-archive: SOURCE_DATE_EPOCH is not set" >&2; exit 2; }
archive=$1 top=$2
shift 2
case "$archive" in
  *.tar.gz | *.zip) ;;
  *) echo "release-archive: $archive is neither .tar.gz nor .zip" >&2; exit 2 ;;
esac
command -v zip >/dev/null || [[ "$archive" != *.zip ]] || {
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends zip >/dev/null
}

work=$(mktemp -d /tmp/virelle-archive.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/$top"
names=()
for pair in "$@"; do
  file=${pair%%=*} name=${pair#*=}
  [[ -f "$file" && -n "$name" && "$pair" == *=* ]] || { echo "release-archive: not FILE=NAME: $pair" >&2; exit 2; }
  mkdir -p "$(dirname "$work/$top/$name")"
  cp "$file" "$work/$top/$name"
  if [[ -x "$file" ]]; then chmod 755 "$work/$top/$name"; else chmod 644 "$work/$top/$name"; fi
  names+=("$name")
done
(cd "$work/$top" && printf '%s\n' "${names[@]}" | LC_ALL=C sort | xargs -d '\n' sha256sum >SHA256SUMS)
chmod 644 "$work/$top/SHA256SUMS"
find "$work/$top" -type d -exec chmod 755 {} +
find "$work/$top" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

out=$(cd "$(dirname "$archive")" && pwd)/$(basename "$archive")
rm -f "$out.tmp"
if [[ "$archive" == *.tar.gz ]]; then
  tar -C "$work" --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
    --format=gnu -cf - "$top" | gzip -9n >"$out.tmp"
else
  # Zip keeps local times: one zone for every run. -X leaves out the owner
  # and the extra time fields, -D the directory entries.
  (cd "$work" && find "$top" -type f | LC_ALL=C sort | TZ=UTC zip -q -X -D -9 -@ "$out.tmp")
fi
mv "$out.tmp" "$out"
