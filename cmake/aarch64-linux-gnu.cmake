# Cross-compiling for Linux on arm64 (aarch64) with Debian's cross GCC.
#
# The C library is the pinned Debian libc6-dev:arm64 that scripts/static-deps
# unpacked into its prefix (cmake/glibc-sysroot.cmake), not the copy that
# comes with the cross compiler (libc6-dev-arm64-cross, under
# /usr/aarch64-linux-gnu), which is built once per Debian release and gets
# no security updates, nor the machine's multiarch package, whose version
# is whatever the machine has installed. GCC's own headers and runtime
# (libstdc++, libgcc) are the cross compiler's.
#
# VELQUARN_STATIC_DEPS names the prefix that scripts/static-deps filled with
# static zlib, nghttp2, c-ares, OpenSSL, libcurl, GoogleTest and the C
# library for this target; libraries and headers are taken from there only.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(velquarn_triplet aarch64-linux-gnu)
set(velquarn_compiler_prefix ${velquarn_triplet}-)
include(${CMAKE_CURRENT_LIST_DIR}/glibc-sysroot.cmake)

# Programs from the build machine; libraries, headers and CMake packages
# only from the prefix, never the build machine's x86-64 ones.
set(CMAKE_FIND_ROOT_PATH "")
if(VELQUARN_STATIC_DEPS)
  set(CMAKE_FIND_ROOT_PATH ${VELQUARN_STATIC_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
