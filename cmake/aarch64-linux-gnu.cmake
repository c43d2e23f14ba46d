# Cross-compiling for Linux on arm64 (aarch64) with Debian's cross GCC.
#
# The C library is Debian's multiarch one (libc6-dev:arm64, in
# /usr/include/aarch64-linux-gnu and /usr/lib/aarch64-linux-gnu), not the
# copy that comes with the cross compiler (libc6-dev-arm64-cross, under
# /usr/aarch64-linux-gnu), which is built once per Debian release and gets
# no security updates. A static program carries its C library, so the one
# it is linked with must be the maintained one. The compiler searches its
# own copy first, so its standard include directories are replaced
# (-nostdinc) by the same list with the multiarch ones in place of the
# cross one, and the linker takes the start files (-B) and the libraries
# (-L) from the multiarch directory before its own. GCC's own headers and
# runtime (libstdc++, libgcc) are the cross compiler's.
#
# VELQUARN_STATIC_DEPS names the prefix that scripts/static-deps filled with
# static zlib, nghttp2, c-ares, OpenSSL, libcurl and GoogleTest for this
# target; libraries and headers are taken from there only.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(velquarn_triplet aarch64-linux-gnu)
set(velquarn_multiarch_include /usr/include/${velquarn_triplet})
set(velquarn_multiarch_lib /usr/lib/${velquarn_triplet})
if(NOT EXISTS ${velquarn_multiarch_lib}/libc.a)
  message(FATAL_ERROR "no ${velquarn_multiarch_lib}/libc.a: install libc6-dev:arm64 (scripts/deps arm64)")
endif()

# The compiler's own include directories, in its order: for C++ the
# libstdc++ ones, then GCC's; the cross C library's directory after them
# is left out, and the multiarch ones follow.
execute_process(
  COMMAND ${velquarn_triplet}-g++ -x c++ -E -Wp,-v /dev/null
  OUTPUT_QUIET ERROR_VARIABLE velquarn_search RESULT_VARIABLE velquarn_result)
if(NOT velquarn_result EQUAL 0)
  message(FATAL_ERROR "${velquarn_triplet}-g++ does not run: ${velquarn_search}")
endif()
execute_process(
  COMMAND ${velquarn_triplet}-gcc -print-file-name=include
  OUTPUT_VARIABLE velquarn_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REPLACE "\n" ";" velquarn_search "${velquarn_search}")
set(velquarn_cxx_includes "")
foreach(line IN LISTS velquarn_search)
  if(line MATCHES "^ (.*/c\\+\\+/.*)$")
    list(APPEND velquarn_cxx_includes -isystem ${CMAKE_MATCH_1})
  endif()
endforeach()
if(NOT velquarn_cxx_includes OR NOT IS_DIRECTORY ${velquarn_gcc_include})
  message(FATAL_ERROR "no C++ or GCC include directory of ${velquarn_triplet}-g++")
endif()
set(velquarn_c_includes -isystem ${velquarn_gcc_include}
  -isystem ${velquarn_multiarch_include} -isystem /usr/include)

# The include directories go with the compiler itself (its mandatory
# arguments), not into CMAKE_<LANG>_FLAGS, which a project or a command
# line (-DCMAKE_C_FLAGS=...) may replace.
set(CMAKE_C_COMPILER ${velquarn_triplet}-gcc -nostdinc ${velquarn_c_includes})
set(CMAKE_CXX_COMPILER ${velquarn_triplet}-g++ -nostdinc
  ${velquarn_cxx_includes} ${velquarn_c_includes})
set(CMAKE_AR ${velquarn_triplet}-gcc-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${velquarn_triplet}-gcc-ranlib CACHE FILEPATH "")
# scripts/arm64-test checks in the program's link map that its C library
# came from the multiarch directory.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT
    "-B${velquarn_multiarch_lib}/ -L${velquarn_multiarch_lib}")
endforeach()

if(NOT VELQUARN_STATIC_DEPS AND DEFINED ENV{VELQUARN_STATIC_DEPS})
  set(VELQUARN_STATIC_DEPS "$ENV{VELQUARN_STATIC_DEPS}" CACHE PATH
    "Prefix of the static arm64 libraries (scripts/static-deps)")
endif()
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELQUARN_STATIC_DEPS)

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
