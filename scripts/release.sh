#!/usr/bin/env bash
# Builds the release artifacts into dist/: single files a user copies to the
# machine that will run the scanner, each with a .sha256 beside it, and a
# text file naming what they were built from (the commit, the packages).
#   scripts/release.sh
#   scripts/release.sh --verify   builds every artifact twice and fails
#                                 unless each pair is byte for byte the
#                                 same: the second build from another copy
#                                 of the tree at another path, in another
#                                 build directory, as another user (nobody)
#                                 and with the wall clock a year and a day
#                                 ahead (faketime; SOURCE_DATE_EPOCH stays
#                                 the commit's); writes no dist/
# Progress goes to standard error; standard output gets the path of each
# artifact, one per line (scripts/test.sh runs the process tests on them).
# Each artifact is one step below, a function that builds into a new, empty
# directory, so nothing of an earlier build or another checkout can end up
# in it; the steps share the naming, the checksum and the publishing.
#   linux-x86_64  one fully static executable (glibc, libstdc++, OpenSSL,
#                 c-ares, nghttp2, libloc), built in the Debian 13 root that
#                 scripts/debian13.sh keeps, whose packages are brought up to
#                 date first from Debian 13, its updates and its security
#                 archive, so the OpenSSL inside is Debian 13's current 3.5.
#   windows-x86_64.exe
#                 one static console executable (libstdc++, winpthreads,
#                 OpenSSL, c-ares, nghttp2 linked in; only Windows' own DLLs
#                 imported), cross-built here with mingw-w64 against the
#                 libraries that scripts/windows-deps.sh builds from Debian
#                 13's current source packages (with its updates and security
#                 archive); built without libloc (README, "Windows").
# The builds are reproducible: one commit built with the same package
# versions gives the same bytes, wherever the tree and the build directory
# are. The commit's date stands for every date (SOURCE_DATE_EPOCH) and the
# build leaves out paths and the Windows link time (VIRELLE_REPRODUCIBLE).
# Beside each executable an archive holds what a user installs with it
# (scripts/release-archive.sh, as reproducible): the executable, the manual
# page, the bash completion (Linux), the README, the licence when the tree
# has one, the build information and the checksums of them all;
# linux-x86_64.tar.gz, windows-x86_64.zip.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[[ $(id -u) -eq 0 ]] || { echo "release: must run as root (the build runs in a chroot)" >&2; exit 1; }
verify=false
case "${1:-}" in
  "") ;;
  --verify) verify=true ;;
  *) echo "usage: scripts/release.sh [--verify]" >&2; exit 2 ;;
esac
dist=$root/dist
stage=$(mktemp -d /tmp/virelle-release.XXXXXX)
trap 'rm -rf "$stage"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
elapsed() { echo "$((SECONDS - $1))s"; }
# Every compiler runs as itself, not through a cache that scripts/test.sh
# may have named.
unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER
# The archives (suites) whose indexes offer this machine's package PKG at
# VERSION, separated by commas.
binary_archives() {
  apt-cache policy "$1" | awk -v v="$2" '
    /^ +(\*\*\* )?[^ ]+ [0-9]+$/ { here = ($1 == v || ($1 == "***" && $2 == v)); next }
    here && $2 ~ /^[a-z]+:\/\// { split($3, s, "/"); print s[1] }' | sort -u | paste -sd, -
}

git -C "$root" rev-parse --git-dir >/dev/null 2>&1 ||
  { echo "release: $root is not a git checkout; a release is built from a commit" >&2; exit 1; }
commit=$(git -C "$root" rev-parse HEAD)
[[ -z $(git -C "$root" status --porcelain --untracked-files=no) ]] || commit+=" with uncommitted changes"
SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
export SOURCE_DATE_EPOCH

# The version every artifact carries: the program's own -version line.
version=

# linux-x86_64 SOURCE OUT BUILD [--user UID:GID] [--clock OFFSET]: builds
# the tree SOURCE in the directory BUILD inside the root (under its /tmp, a
# new empty file system on every run), as that user and with the wall clock
# moved when asked; writes OUT/virelle-scanner and OUT/packages.txt and
# prints the path of the executable.
build_linux_x86_64() {
  local source=$1 out=$2 build=$3
  shift 3
  mkdir -p "$out"
  local start=$SECONDS
  "$source/scripts/debian13.sh" --run "$out" /src/virelle/scripts/release-linux-inside.sh \
    "$SOURCE_DATE_EPOCH" "$build" "$@" >&2
  local exe=$out/virelle-scanner
  local kind
  kind=$(file -b "$exe")
  if [[ "$kind" != *"statically linked"* || "$kind" == *"not stripped"* ]]; then
    echo "release: linux-x86_64 is not a stripped static executable: $kind" >&2
    return 1
  fi
  echo "=== linux-x86_64 built in $(elapsed "$start")" >&2
  echo "$exe"
}

# windows-x86_64.exe SOURCE OUT BUILD [--user UID:GID] [--clock OFFSET]:
# builds the tree SOURCE in the new directory BUILD, as that user and with
# the wall clock moved when asked; writes OUT/virelle-scanner.exe and
# OUT/packages.txt and prints the path of the executable.
build_windows_x86_64() {
  local source=$1 out=$2 build=$3
  shift 3
  local run=()
  while (($#)); do
    case "$1" in
      --user) run=(setpriv --reuid="${2%:*}" --regid="${2#*:}" --clear-groups -- env HOME="$build" "${run[@]}") ;;
      --clock) run+=(faketime -f "$2") ;;
    esac
    shift 2
  done
  local prefixes start=$SECONDS
  prefixes=$("$source/scripts/windows-deps.sh")
  mkdir -p "$out" "$build"
  [[ "${run[0]:-}" != setpriv ]] || chown "${run[1]#--reuid=}:${run[2]#--regid=}" "$build"
  echo "=== windows-x86_64 release build ($(x86_64-w64-mingw32-g++-posix --version | head -n1))" >&2
  ((${#run[@]} == 0)) ||
    echo "=== windows-x86_64 release build as user $("${run[@]}" id -un), wall clock $("${run[@]}" date -u '+%F %T')" >&2
  { "${run[@]}" cmake -S "$source" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-w64-x86_64.cmake" \
      -DVIRELLE_MINGW_PREFIXES="$prefixes" -DCMAKE_BUILD_TYPE=Release -DVIRELLE_BUILD_TESTS=OFF \
      -DVIRELLE_REPRODUCIBLE=ON &&
    "${run[@]}" cmake --build "$build" --target virelle-scanner -j"$(nproc)"; } >"$build.log" 2>&1 ||
    { tail -n 80 "$build.log" >&2; return 1; }
  local exe=$out/virelle-scanner.exe
  x86_64-w64-mingw32-strip -o "$exe" "$build/virelle-scanner.exe"
  # Only the system's own DLLs: a DLL of the toolchain or of a library would
  # have to be shipped beside the program.
  local kind dlls
  kind=$(file -b "$exe")
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  if [[ "$kind" != "PE32+ executable (console) x86-64"* ]] ||
    grep -qvxE '(kernel32|msvcrt|ws2_32|advapi32|iphlpapi|crypt32|shell32|user32|bcrypt)\.dll' <<<"$dlls"; then
    echo "release: windows-x86_64 is not one console executable: $kind; imports:" $dlls >&2
    return 1
  fi
  # The toolchain's packages here, and the source package, version and
  # archives of each library (windows-deps.sh notes them in .origin; the
  # prefix of an older cache is named LIBRARY-VERSION-KEY).
  {
    echo "cross-built on Debian $(cat /etc/debian_version) with (package version, archive):"
    local p v
    for p in g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev cmake; do
      v=$(dpkg-query -W -f='${Version}' "$p")
      echo "  $p $v $(binary_archives "$p" "$v")"
    done
    local prefix
    tr ';' '\n' <<<"$prefixes" | while read -r prefix; do
      [[ "$prefix" != */googletest-* ]] || continue
      if [[ -f "$prefix/.origin" ]]; then
        echo "  $(cat "$prefix/.origin")"
      else
        basename "$prefix" | sed -E 's/^([a-z0-9]+(-[a-z]+)*)-([0-9].*)-[0-9a-f]{16}$/  \1 source \3/'
      fi
    done
  } >"$out/packages.txt"
  echo "=== windows-x86_64 built in $(elapsed "$start")" >&2
  echo "$exe"
}

# Copies a staged artifact into dist/ as virelle-scanner-VERSION-NAME with
# its checksum, and reports what it holds.
publish() {
  local name=$1 file=$2
  local artifact=virelle-scanner-$version-$name
  mkdir -p "$dist"
  cp "$file" "$dist/$artifact.tmp"
  mv "$dist/$artifact.tmp" "$dist/$artifact"
  (cd "$dist" && sha256sum "$artifact" >"$artifact.sha256")
  # The library's own version text, as linked into the artifact.
  local openssl
  openssl=$(grep -aoE 'OpenSSL [0-9]+\.[0-9]+\.[0-9]+[^ ]* +[0-9]+ [A-Z][a-z]+ [0-9]{4}' "$dist/$artifact" | head -n1)
  echo "=== dist/$artifact: $(stat -c %s "$dist/$artifact") bytes, ${openssl:-no OpenSSL version text found}," \
    "sha256 $(cut -d' ' -f1 "$dist/$artifact.sha256")" >&2
  echo "$dist/$artifact"
}

# docs SOURCE BUILD: writes the manual page and the bash completion, which
# the build's own tools make from the option table, in the new directory
# BUILD on this machine (they hold no path, date or library version, so any
# build gives the same text); prints BUILD.
build_docs() {
  local source=$1 build=$2
  { cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVIRELLE_BUILD_TESTS=OFF &&
    cmake --build "$build" --target man-page bash-completion -j"$(nproc)"; } >"$build.log" 2>&1 ||
    { tail -n 80 "$build.log" >&2; return 1; }
  echo "$build"
}

# Packs the executable EXE of platform NAME (linux-x86_64, windows-x86_64)
# with the files a user installs beside it into dist/ as
# virelle-scanner-VERSION-NAME.EXT with its checksum; DOCS is build_docs'
# directory, INFO the platform's build information. Prints the path.
publish_archive() {
  local name=$1 ext=$2 exe=$3 docs=$4 info=$5
  local top=virelle-scanner-$version-$name
  local files=("$exe=$(basename "$exe")" "$docs/virelle-scanner.1=virelle-scanner.1" "$root/README.md=README.md"
    "$info=BUILD.txt")
  [[ "$name" != linux-* ]] || files+=("$docs/bash-completion/virelle-scanner=bash-completion/virelle-scanner")
  local licence
  for licence in LICENSE LICENSE.md LICENSE.txt COPYING; do
    [[ ! -f "$root/$licence" ]] || { files+=("$root/$licence=$licence"); break; }
  done
  [[ -f "$root/$licence" ]] || echo "release: the tree has no LICENSE file; $top.$ext carries none" >&2
  "$root/scripts/release-archive.sh" "$dist/$top.$ext" "$top" "${files[@]}"
  (cd "$dist" && sha256sum "$top.$ext" >"$top.$ext.sha256")
  echo "=== dist/$top.$ext: $(stat -c %s "$dist/$top.$ext") bytes, sha256 $(cut -d' ' -f1 "$dist/$top.$ext.sha256")" >&2
  echo "$dist/$top.$ext"
}

# Both artifacts, built from the tree SOURCE into the staging directory OUT,
# with build directories named after TAG, and the further options of the
# builders.
build_all() {
  local source=$1 out=$2 tag=$3
  shift 3
  build_linux_x86_64 "$source" "$out/linux-x86_64" "/tmp/virelle-release-$tag" "$@" >/dev/null
  build_windows_x86_64 "$source" "$out/windows-x86_64" "$out/windows-build-$tag" "$@" >/dev/null
}

"$root/scripts/debian13.sh" --upgrade >&2

if $verify; then
  # Two copies of the tree at different paths, as two clones would have
  # them; copies, so that nothing changes under the builds.
  for tag in one two; do
    mkdir -p "$stage/checkout-$tag/virelle-scanner"
    tar -C "$root" --exclude=./build --exclude=./dist -cf - . | tar -C "$stage/checkout-$tag/virelle-scanner" -xf -
  done
  # The second build as another user, who must be able to read the second
  # copy and write its build directories.
  command -v faketime >/dev/null || {
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends faketime >/dev/null
  }
  chmod 755 "$stage"
  mkdir -p "$stage/second"
  chown nobody:nogroup "$stage/second"
  build_all "$stage/checkout-one/virelle-scanner" "$stage/first" one
  build_all "$stage/checkout-two/virelle-scanner" "$stage/second" two --user 65534:65534 --clock +366d
  status=0
  for artifact in linux-x86_64/virelle-scanner windows-x86_64/virelle-scanner.exe; do
    first=$(sha256sum <"$stage/first/$artifact" | cut -d' ' -f1)
    second=$(sha256sum <"$stage/second/$artifact" | cut -d' ' -f1)
    if [[ "$first" == "$second" ]]; then
      echo "=== reproducible: $artifact sha256 $first in both builds" >&2
    else
      echo "release: $artifact differs between the two builds: $first and $second" >&2
      status=1
    fi
  done
  exit $status
fi

linux=$(build_linux_x86_64 "$root" "$stage/linux-x86_64" /tmp/virelle-release)
version=$("$linux" -version | sed -n 's/^virelle-scanner //p')
[[ -n "$version" ]] || { echo "release: the linux-x86_64 executable reports no version" >&2; exit 1; }
publish linux-x86_64 "$linux"
windows=$(build_windows_x86_64 "$root" "$stage/windows-x86_64" "$stage/windows-build")
publish windows-x86_64.exe "$windows"

# The archives, each with the build information of its platform.
docs=$(build_docs "$root" "$stage/docs-build")
for platform in linux-x86_64 windows-x86_64; do
  exe=$linux
  [[ $platform == linux-x86_64 ]] || exe=$windows
  {
    echo "virelle-scanner $version $platform"
    echo "commit $commit"
    echo "SOURCE_DATE_EPOCH $SOURCE_DATE_EPOCH"
    echo
    echo "$(basename "$exe") $(sha256sum <"$exe" | cut -d' ' -f1)"
    cat "$stage/$platform/packages.txt"
  } >"$stage/$platform/BUILD.txt"
done
linux_archive=$(publish_archive linux-x86_64 tar.gz "$linux" "$docs" "$stage/linux-x86_64/BUILD.txt")
windows_archive=$(publish_archive windows-x86_64 zip "$windows" "$docs" "$stage/windows-x86_64/BUILD.txt")

# What a user needs to build the same bytes again (README: "Verifying a
# release binary").
info=$dist/virelle-scanner-$version-build.txt
{
  echo "virelle-scanner $version"
  echo "commit $commit"
  echo "SOURCE_DATE_EPOCH $SOURCE_DATE_EPOCH"
  echo
  echo "virelle-scanner-$version-linux-x86_64 $(cut -d' ' -f1 "$dist/virelle-scanner-$version-linux-x86_64.sha256")"
  cat "$stage/linux-x86_64/packages.txt"
  echo
  echo "virelle-scanner-$version-windows-x86_64.exe $(cut -d' ' -f1 "$dist/virelle-scanner-$version-windows-x86_64.exe.sha256")"
  cat "$stage/windows-x86_64/packages.txt"
  echo
  for archive in "$linux_archive" "$windows_archive"; do
    echo "$(basename "$archive") $(cut -d' ' -f1 "$archive.sha256")"
  done
} >"$info.tmp"
mv "$info.tmp" "$info"
echo "=== ${info#"$root"/}: the commit and the package versions of this release" >&2
