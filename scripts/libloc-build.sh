#!/usr/bin/env bash
# Builds libloc, the IP location library, as a static archive from its
# unpacked Debian source package (apt-get source has applied Debian's
# patches), for the static release executable: Debian ships libloc only as a
# shared library. libloc's own build (autotools) requires Python for its
# bindings; the library itself is a dozen C files that need only OpenSSL's
# libcrypto, so they are compiled here directly, with the defines its
# configure script would find on glibc, into PREFIX/lib/libloc.a, its
# headers into PREFIX/include/libloc and a pkg-config file (libloc) into
# PREFIX/lib/pkgconfig.
#   scripts/libloc-build.sh SOURCE_DIR PREFIX
# CC, AR and CFLAGS from the environment choose the compiler; the paths of
# SOURCE_DIR are mapped away, so the archive is the same wherever it is
# built.
# With a mingw-w64 compiler it builds for Windows, with these changes, all
# outside libloc's sources: scripts/libloc-mingw/compat.h, included before
# each file, supplies what the POSIX headers it includes would (Windows
# Sockets for in6_addr with glibc's s6_addr32 member, the byte order macros,
# mmap of a whole file for reading through a Windows file mapping,
# strcasestr, secure_getenv, reallocarray), and the headers beside it stand
# in for the POSIX ones (sys/queue.h carries the tail queue macros libloc's
# writer uses; syslog.h only log priorities). resolv.c is left out: its one
# function asks DNS for the newest database version, for libloc's update
# tool, and needs a resolver library mingw lacks. The warnings about printf
# formats are off: libloc's %z and %j are checked against Microsoft's printf,
# while __USE_MINGW_ANSI_STDIO makes it print with mingw's own, which knows
# them. The installed headers include <netinet/in.h>, so a program finds a
# stand-in for it through the pkg-config file's include directories.
set -euo pipefail
srcdir=$(cd "$1" && pwd)
prefix=$2
cc=${CC:-cc}
ar=${AR:-ar}
version=$(sed -n '/^AC_INIT/,/)/p' "$srcdir/configure.ac" | grep -oE '\[[0-9][0-9.]*\]' | head -n1 | tr -d '[]')
[[ -n "$version" ]] || { echo "libloc-build: no version in $srcdir/configure.ac" >&2; exit 1; }

# The library's sources and public headers, as its Makefile.am lists them.
sources=(libloc address as as-list country country-list database network network-list network-tree
  resolv stringpool writer)
mingw=false
[[ "$("$cc" -dumpmachine)" != *mingw32* ]] || mingw=true
shims=$(cd "$(dirname "$0")/libloc-mingw" && pwd)
mapfile -t headers < <(sed -n '/^pkginclude_HEADERS/,/^$/s,^[[:space:]]*src/libloc/\([a-z-]*\.h\).*,\1,p' \
  "$srcdir/Makefile.am")
((${#headers[@]})) || { echo "libloc-build: no headers listed in $srcdir/Makefile.am" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/libloc-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
# What configure finds on glibc (AC_USE_SYSTEM_EXTENSIONS, endian.h,
# secure_getenv); debug logging stays off.
cat >"$work/config.h" <<'EOF'
#define _GNU_SOURCE 1
#define HAVE_ENDIAN_H 1
#define HAVE_SECURE_GETENV 1
EOF

# shellcheck disable=SC2206,SC2207
cflags=(-std=gnu17 -O2 -g0 -Wall -ffunction-sections -fdata-sections -fvisibility=hidden
  -DLIBLOC_PRIVATE -include "$work/config.h" -I"$srcdir/src"
  -ffile-prefix-map="$srcdir=libloc" -ffile-prefix-map="$work=libloc"
  $(pkg-config --cflags libcrypto) ${CFLAGS:-})
public_cflags=
if $mingw; then
  sources=("${sources[@]/resolv/}")
  cat >"$work/config.h" <<'EOF'
#define _GNU_SOURCE 1
#define HAVE_ENDIAN_H 1
#define __USE_MINGW_ANSI_STDIO 1
#define _WIN32_WINNT 0x0A00
EOF
  cflags+=(-include "$shims/compat.h" -I"$shims" -Wno-format -ffile-prefix-map="$shims=libloc-mingw")
  public_cflags=" -I\${includedir}/libloc-mingw"
fi
objects=()
for s in "${sources[@]}"; do
  [[ -n "$s" ]] || continue
  [[ -f "$srcdir/src/$s.c" ]] || { echo "libloc-build: $srcdir/src/$s.c is missing" >&2; exit 1; }
  "$cc" "${cflags[@]}" -c "$srcdir/src/$s.c" -o "$work/$s.o"
  objects+=("$work/$s.o")
done

mkdir -p "$prefix/lib/pkgconfig" "$prefix/include/libloc"
rm -f "$prefix/lib/libloc.a"
# D: no time, owner or mode in the archive's members.
"$ar" rcsD "$prefix/lib/libloc.a" "${objects[@]}"
for h in "${headers[@]}"; do
  install -m 644 "$srcdir/src/libloc/$h" "$prefix/include/libloc/$h"
done
if $mingw; then
  mkdir -p "$prefix/include/libloc-mingw/netinet"
  install -m 644 "$shims/netinet/in.h" "$prefix/include/libloc-mingw/netinet/in.h"
fi
cat >"$prefix/lib/pkgconfig/libloc.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libloc
Description: IP location library (static, built from Debian's source package)
Version: $version
Requires.private: libcrypto
Libs: -L\${libdir} -lloc
Cflags: -I\${includedir}$public_cflags
EOF
