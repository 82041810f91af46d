# Cross build for Windows x86-64 with Debian's mingw-w64 (posix thread model,
# so std::thread and pthreads work). The libraries come from
# scripts/windows-deps.sh, which prints their prefixes:
#   cmake -S . -B build/windows \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DVIRELLE_MINGW_PREFIXES="$(scripts/windows-deps.sh)"
# Programs built here run under Wine through scripts/wine-run.sh, which
# refuses to run outside a namespace prepared by scripts/wine-in-netns.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# try_compile projects read this file again; they need the prefixes too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VIRELLE_MINGW_PREFIXES)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${VIRELLE_MINGW_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Only the mingw prefixes' .pc files: otherwise pkg-config finds the host's
# Linux libcares.pc and the build links the wrong library without a word.
set(_virelle_pc_dirs "")
foreach(_prefix IN LISTS VIRELLE_MINGW_PREFIXES)
  list(APPEND _virelle_pc_dirs "${_prefix}/lib/pkgconfig")
endforeach()
string(REPLACE ";" ":" _virelle_pc_dirs "${_virelle_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_virelle_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(OPENSSL_USE_STATIC_LIBS TRUE)

# -O2 for a release: mingw's g++ 12 at -O3 reports -Wrestrict and
# -Wmaybe-uninitialized inside std::string where there is no fault (GCC bugs
# 105329 and 105651), which would bury a real warning.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of a release build")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of a release build")

# One executable that needs no DLL beside it: libstdc++, libgcc and
# winpthreads linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs (and test discovery, see tests/CMakeLists.txt) run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
