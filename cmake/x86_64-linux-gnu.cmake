# Building for Linux on x86-64 with the machine's own GCC, against the C
# library that scripts/static-deps pinned (cmake/glibc-sysroot.cmake): the
# linux-x86_64-static preset and the recipe's CMake builds. Not a cross
# build: the programs run here.
#
# VELQUARN_STATIC_DEPS names the prefix that scripts/static-deps filled with
# static zlib, nghttp2, c-ares, OpenSSL, libcurl, GoogleTest and the C
# library for this target.
set(velquarn_triplet x86_64-linux-gnu)
set(velquarn_compiler_prefix "")
include(${CMAKE_CURRENT_LIST_DIR}/glibc-sysroot.cmake)
