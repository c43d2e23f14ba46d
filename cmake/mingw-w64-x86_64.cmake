# Cross-compiling for Windows on x86-64 with Debian's MinGW-w64 GCC.
#
# The posix-thread compilers: GCC 12's win32 thread model has no std::mutex,
# which GoogleTest needs, and one runtime for the program, its tests and its
# libraries keeps them linkable together. Everything is linked statically
# (the program's CMakeLists adds -static), so the threads library is part of
# the .exe and not a DLL beside it.
#
# VELQUARN_WINDOWS_DEPS names the prefix that scripts/windows-deps filled
# with static zlib, nghttp2, OpenSSL, libcurl and GoogleTest; it is searched
# before MinGW's own directory.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(mingw_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)
set(CMAKE_AR ${mingw_triplet}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${mingw_triplet}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT VELQUARN_WINDOWS_DEPS AND DEFINED ENV{VELQUARN_WINDOWS_DEPS})
  set(VELQUARN_WINDOWS_DEPS "$ENV{VELQUARN_WINDOWS_DEPS}" CACHE PATH
    "Prefix of the static Windows libraries (scripts/windows-deps)")
endif()
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELQUARN_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet})
if(VELQUARN_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${VELQUARN_WINDOWS_DEPS})
endif()
# Programs from the build machine; libraries and headers only from the
# prefixes above, never the build machine's Linux ones.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
