#!/usr/bin/env bash
# Builds the release artifacts into dist/: single files a user copies to the
# machine that will run the scanner, each with a .sha256 beside it.
#   scripts/release.sh
# Progress goes to standard error; standard output gets the path of each
# artifact, one per line (scripts/test.sh runs the process tests on them).
# Each artifact is one step below, a function that builds into a staging
# directory; the steps share the naming, the checksum and the publishing.
#   linux-x86_64  one fully static executable (glibc, libstdc++, OpenSSL,
#                 c-ares), built in the Debian 13 root that scripts/debian13.sh
#                 keeps, whose packages are brought up to date first, so the
#                 OpenSSL inside is Debian 13's current 3.5.
#   windows-x86_64.exe
#                 one static console executable (libstdc++, winpthreads,
#                 OpenSSL, c-ares linked in; only Windows' own DLLs imported),
#                 cross-built here with mingw-w64 against the libraries that
#                 scripts/windows-deps.sh builds from Debian's sources, OpenSSL
#                 from Debian 13's current 3.5.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[[ $(id -u) -eq 0 ]] || { echo "release: must run as root (the build runs in a chroot)" >&2; exit 1; }
dist=$root/dist
stage=$(mktemp -d /tmp/virelle-release.XXXXXX)
trap 'rm -rf "$stage"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The version every artifact carries: the program's own -version line.
version=

# linux-x86_64: prints the path of the staged executable.
build_linux_x86_64() {
  "$root/scripts/debian13.sh" --upgrade >&2
  mkdir -p "$stage/linux-x86_64"
  "$root/scripts/debian13.sh" --run "$stage/linux-x86_64" /src/virelle/scripts/release-linux-inside.sh >&2
  local exe=$stage/linux-x86_64/virelle-scanner
  local kind
  kind=$(file -b "$exe")
  if [[ "$kind" != *"statically linked"* || "$kind" == *"not stripped"* ]]; then
    echo "release: linux-x86_64 is not a stripped static executable: $kind" >&2
    return 1
  fi
  echo "$exe"
}

# windows-x86_64.exe: prints the path of the staged executable.
build_windows_x86_64() {
  local prefixes build=$root/build/release-windows-x86_64
  prefixes=$("$root/scripts/windows-deps.sh")
  echo "=== windows-x86_64 release build ($(x86_64-w64-mingw32-g++-posix --version | head -n1))" >&2
  { cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
      -DVIRELLE_MINGW_PREFIXES="$prefixes" -DCMAKE_BUILD_TYPE=Release -DVIRELLE_BUILD_TESTS=OFF &&
    cmake --build "$build" --target virelle-scanner -j"$(nproc)"; } >"$build.log" 2>&1 ||
    { tail -n 80 "$build.log" >&2; return 1; }
  mkdir -p "$stage/windows-x86_64"
  local exe=$stage/windows-x86_64/virelle-scanner.exe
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

linux=$(build_linux_x86_64)
version=$("$linux" -version | sed -n 's/^virelle-scanner //p')
[[ -n "$version" ]] || { echo "release: the linux-x86_64 executable reports no version" >&2; exit 1; }
publish linux-x86_64 "$linux"
windows=$(build_windows_x86_64)
publish windows-x86_64.exe "$windows"
