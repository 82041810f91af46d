#!/usr/bin/env bash
# Makes what the Windows x86-64 cross build needs: the mingw-w64 toolchain
# (posix thread model, so std::thread works), Wine to run its programs, and
# static libraries built for mingw from Debian's sources: OpenSSL 3.5,
# c-ares, nghttp2 and libloc from Debian 13 (its release, updates and
# security archive, the newest version that downloads), GoogleTest (for the
# unit tests only) from this Debian 12 machine.
#   scripts/windows-deps.sh
# Prints one line on standard output: the library prefixes, separated by ';',
# for the toolchain file (cmake -DVIRELLE_MINGW_PREFIXES=...); progress goes
# to standard error.
# Each library is built once into the project's cache directory beside the
# Debian 13 root (/var/cache/virelle-scanner/mingw-w64; VIRELLE_CACHE
# overrides the parent), in a directory named for a key made of its source
# version, its configure flags and the compiler's version, and is built again
# only when that key changes. A marker written last tells a complete build
# from an interrupted one; beside it, .origin names the source package, its
# version and the archives that offered it (scripts/release.sh lists them).
# Sources come from a private apt configuration with deb-src entries, so the
# host's own sources are neither read for sources nor changed; its index is
# refreshed at most once a day.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
[[ $(id -u) -eq 0 ]] || { echo "windows-deps: must run as root" >&2; exit 1; }
trap 'exit 130' INT
trap 'exit 143' TERM

packages=(g++-mingw-w64-x86-64-posix wine64 wine dpkg-dev googletest cmake make perl pkg-config)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "windows-deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

cache=${VIRELLE_CACHE:-/var/cache/virelle-scanner}/mingw-w64
mkdir -p "$cache"
# One builder at a time; a second caller waits and then finds the builds done.
exec 9>"$cache.lock"
flock 9

cc=x86_64-w64-mingw32-gcc-posix
cxx=x86_64-w64-mingw32-g++-posix
toolchain="$($cxx -dumpfullversion) $(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)"
# Two jobs by default, at a lower priority, beside whatever else runs;
# scripts/test.sh gives more to builds it runs at idle priority.
jobs=${VIRELLE_DEPS_JOBS:-2}
elapsed() { echo "$((SECONDS - $1))s"; }
key_of() { printf '%s\n' "$@" "$toolchain" | sha256sum | cut -c1-16; }

# A private apt configuration for Debian release NAME with deb-src entries for
# it, its updates and its security archive, using
# the mirrors the host already uses for Debian and its security archive.
mirror() {
  local pattern=$1 uri
  uri=$(grep -hoE "https?://[^ ]+/$pattern/?( |$)" /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1 | tr -d ' ')
  [[ -n "$uri" ]] || { echo "windows-deps: no $pattern mirror in the host's apt sources" >&2; exit 1; }
  echo "${uri%/}"
}
private_apt() {
  local name=$1 codename=$1 dir=$cache/apt-$1
  local debian security
  debian=$(mirror debian)
  security=$(mirror debian-security)
  mkdir -p "$dir/lists/partial" "$dir/archives/partial" "$dir/sources.list.d" "$dir/preferences.d"
  cat >"$dir/sources.list" <<EOF
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $debian $codename main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $debian $codename-updates main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $security $codename-security main
EOF
  cat >"$dir/apt.conf" <<EOF
Dir::Etc::SourceList "$dir/sources.list";
Dir::Etc::SourceParts "$dir/sources.list.d";
Dir::Etc::Preferences "$dir/preferences";
Dir::Etc::PreferencesParts "$dir/preferences.d";
Dir::State::Lists "$dir/lists";
Dir::State::Status "/dev/null";
Dir::Cache "$dir";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
Acquire::Retries "3";
APT::Sandbox::User "root";
EOF
  if [[ -z $(find "$dir/lists" -maxdepth 1 -name '*Sources*' -mmin -1440 -print -quit) ]] ||
    ! cmp -s "$dir/sources.list" "$dir/sources.list.used"; then
    echo "=== windows-deps: refreshing the $name source index" >&2
    APT_CONFIG=$dir/apt.conf apt-get update -qq >&2
    cp "$dir/sources.list" "$dir/sources.list.used"
    rm -f "$dir/unavailable"
  fi
}
# The archives (suites) of private configuration NAME whose source indexes
# list PKG at VERSION, separated by commas.
source_archives() {
  local f
  for f in "$cache/apt-$1/lists/"*_source_Sources*; do
    # apt keeps the indexes compressed or not; apt-helper reads both.
    /usr/lib/apt/apt-helper cat-file "$f" | awk -v p="$2" -v v="$3" '
      /^Package: / { pk = $2 } /^Version: / && pk == p && $2 == v { found = 1 } END { exit !found }' &&
      basename "$f" | sed -E 's/.*_dists_([^_]+)_.*/\1/'
  done | sort -u | paste -sd, -
}
# The versions of source package PKG in private configuration NAME, newest first.
source_versions() {
  APT_CONFIG=$cache/apt-$1/apt.conf apt-cache showsrc "$2" 2>/dev/null |
    sed -n 's/^Version: //p' | sort -u | sort -r -V
}
# Downloads and unpacks source package PKG=VERSION into directory DIR; fails
# when the archive no longer serves that version.
fetch_source() {
  local name=$1 pkg=$2 version=$3 dir=$4
  local unavailable=$cache/apt-$name/unavailable
  # The index can name versions the archive no longer serves; each is tried
  # once per refresh of the index.
  ! grep -qxF "$pkg=$version" "$unavailable" 2>/dev/null || return 1
  rm -rf "$dir"
  mkdir -p "$dir"
  if ! (cd "$dir" && APT_CONFIG=$cache/apt-$name/apt.conf apt-get source -qq "$pkg=$version" >"$dir.fetch.log" 2>&1); then
    echo "windows-deps: $pkg $version did not download ($(tail -n1 "$dir.fetch.log"))" >&2
    echo "$pkg=$version" >>"$unavailable"
    return 1
  fi
}

# Builds library LIB with the newest version of PKG (from private
# configuration NAME) that downloads, unless a complete build of one is
# cached; BUILDER SOURCE_DIR DEST builds and installs it. FLAGS go into the
# key. Prints the prefix.
build_from_source_package() {
  local lib=$1 name=$2 pkg=$3 builder=$4 flags=$5
  private_apt "$name"
  local version key dest work
  for version in $(source_versions "$name" "$pkg"); do
    key=$(key_of "$pkg $version" "$flags" "$(declare -f "$builder")")
    dest=$cache/$lib-$version-$key
    if [[ -f "$dest/.complete" ]]; then
      # A build cached before its origin was noted gains the note.
      [[ -f "$dest/.origin" ]] || echo "$pkg source $version $(source_archives "$name" "$pkg" "$version")" >"$dest/.origin"
      echo "$dest"
      return
    fi
    work=$cache/build-$lib
    fetch_source "$name" "$pkg" "$version" "$work" || continue
    echo "=== windows-deps: building $lib $version for mingw (cold; cached afterwards)" >&2
    local start=$SECONDS
    rm -rf "$dest"
    local srcdir
    srcdir=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n1)
    if ! "$builder" "$srcdir" "$dest" "$flags" >"$work.log" 2>&1; then
      tail -n 60 "$work.log" >&2
      echo "windows-deps: building $lib failed; full log in $work.log" >&2
      exit 1
    fi
    echo "$pkg source $version $(source_archives "$name" "$pkg" "$version")" >"$dest/.origin"
    touch "$dest/.complete"
    rm -rf "$work"
    echo "=== windows-deps: $lib $version built in $(elapsed "$start")" >&2
    echo "$dest"
    return
  done
  echo "windows-deps: no version of $pkg downloads" >&2
  exit 1
}

build_openssl() {
  local srcdir=$1 dest=$2 flags=$3
  cd "$srcdir"
  # The library's version text says when it was built ("built on"); the date
  # of the source package's last changelog entry makes that text, and so the
  # release built with it, the same on every machine.
  SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -STimestamp)
  export SOURCE_DATE_EPOCH
  # shellcheck disable=SC2086
  ./Configure $flags --prefix="$dest" --libdir=lib
  # The directories compiled in: OPENSSLDIR holds openssl.cnf, which libssl
  # loads at start-up, and the others hold loadable code. On the user's
  # machine they must be directories only administrators can write (where
  # OpenSSL's own Windows builds put them), not paths of this build machine
  # that any user could create on the current drive. Configure would take
  # "C:/..." as relative to the prefix, so they are set here.
  local dirs=(OPENSSLDIR="C:/Program Files/Common Files/SSL"
    ENGINESDIR="C:/Program Files/OpenSSL/lib/engines-3"
    MODULESDIR="C:/Program Files/OpenSSL/lib/ossl-modules")
  nice -n 10 make -j"$jobs" "${dirs[@]}" build_libs
  make "${dirs[@]}" install_dev
}
openssl_flags="mingw64 no-shared no-tests no-docs no-apps --cross-compile-prefix=x86_64-w64-mingw32-"

build_cares() {
  local srcdir=$1 dest=$2 flags=$3
  cd "$srcdir"
  # apt-get source has applied Debian's patches (the CVE fixes among them);
  # one of them uses glibc's INADDRSZ, which mingw lacks. The prefix map keeps
  # this machine's paths out of the objects (file names in assertions).
  # shellcheck disable=SC2086
  cmake -S . -B build $flags -DCMAKE_INSTALL_PREFIX="$dest" \
    -DCMAKE_C_FLAGS="-DINADDRSZ=4 -ffile-prefix-map=$srcdir=c-ares"
  nice -n 10 cmake --build build -j"$jobs"
  cmake --install build
  # Since 1.20 the .pc file keeps the static library's define and system
  # libraries for pkg-config --static, which CMake's pkg-config module does
  # not ask for; without the define the headers declare DLL imports. Only
  # the static library is built, so its flags become the plain ones.
  local pc=$dest/lib/pkgconfig/libcares.pc
  sed -i -E '/^Cflags:/{/CARES_STATICLIB/!s/$/ -DCARES_STATICLIB/}' "$pc"
  sed -i -E "s|^Libs: (.*)|Libs: \\1 $(sed -n 's/^Libs.private: *//p' "$pc")|" "$pc"
}
mingw_cmake_flags="-DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64 -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx -DCMAKE_RC_COMPILER=x86_64-w64-mingw32-windres -DCMAKE_BUILD_TYPE=Release"
cares_flags="$mingw_cmake_flags -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF -DCARES_INSTALL=ON"

build_googletest() {
  local dest=$1 flags=$2 work=$cache/build-googletest
  rm -rf "$work"
  # shellcheck disable=SC2086
  cmake -S /usr/src/googletest -B "$work" $flags -DCMAKE_INSTALL_PREFIX="$dest" -Dgtest_disable_pthreads=OFF
  nice -n 10 cmake --build "$work" -j"$jobs"
  cmake --install "$work"
  rm -rf "$work"
}
gtest_flags="$mingw_cmake_flags -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON"

# nghttp2, the HTTP/2 client's library: the library alone (no tools, no
# examples, no Python or app dependencies), static. Option names differ
# between nghttp2 releases (ENABLE_*_LIB before 1.60, BUILD_*_LIBS after); both
# are given, and CMake only warns about the ones a release does not know.
# mingw-w64 has both clock_gettime and GetTickCount64, and nghttp2 before
# 1.58 then calls a fallback it compiled out (undefined time_now_sec at link
# time); without clock_gettime it takes GetTickCount64, Windows' own clock.
build_nghttp2() {
  local srcdir=$1 dest=$2 flags=$3
  cd "$srcdir"
  # The prefix map keeps this machine's paths out of the objects.
  # shellcheck disable=SC2086
  cmake -S . -B build $flags -DCMAKE_INSTALL_PREFIX="$dest" \
    -DCMAKE_C_FLAGS="-DNGHTTP2_STATICLIB -ffile-prefix-map=$srcdir=nghttp2"
  nice -n 10 cmake --build build -j"$jobs" --target install
}
nghttp2_flags="$mingw_cmake_flags -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_SHARED_LIBS=OFF -DENABLE_DOC=OFF -DBUILD_TESTING=OFF -DENABLE_FAILMALLOC=OFF -DHAVE_CLOCK_GETTIME=0"

# libloc, the IP location library, by the script the Linux release uses
# (its Windows changes are described there), against the OpenSSL above.
build_libloc() {
  local srcdir=$1 dest=$2 flags=$3
  # shellcheck disable=SC2086
  env $flags CC="$cc" AR=x86_64-w64-mingw32-ar "$src/scripts/libloc-build.sh" "$srcdir" "$dest"
}

openssl=$(build_from_source_package openssl trixie openssl build_openssl "$openssl_flags")
# The key holds the OpenSSL build (its prefix is named for its own key) and
# the script with its Windows headers.
libloc_flags="PKG_CONFIG_LIBDIR=$openssl/lib/pkgconfig PKG_CONFIG_PATH= LIBLOC_BUILD_KEY=$(cat \
  "$src/scripts/libloc-build.sh" "$src"/scripts/libloc-mingw/*.h "$src"/scripts/libloc-mingw/*/*.h | sha256sum | cut -c1-16)"
cares=$(build_from_source_package c-ares trixie c-ares build_cares "$cares_flags")
nghttp2=$(build_from_source_package nghttp2 trixie nghttp2 build_nghttp2 "$nghttp2_flags")
libloc=$(build_from_source_package libloc trixie libloc build_libloc "$libloc_flags")

gtest_version=$(dpkg-query -W -f='${Version}' googletest)
gtest=$cache/googletest-$gtest_version-$(key_of "googletest $gtest_version" "$gtest_flags" "$(declare -f build_googletest)")
if [[ ! -f "$gtest/.complete" ]]; then
  echo "=== windows-deps: building googletest $gtest_version for mingw" >&2
  start=$SECONDS
  rm -rf "$gtest"
  build_googletest "$gtest" "$gtest_flags" >"$cache/build-googletest.log" 2>&1 ||
    { tail -n 60 "$cache/build-googletest.log" >&2; exit 1; }
  touch "$gtest/.complete"
  echo "=== windows-deps: googletest built in $(elapsed "$start")" >&2
fi

echo "$openssl;$cares;$nghttp2;$libloc;$gtest"
