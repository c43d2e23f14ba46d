# The C library of a static Linux program: the pinned Debian packages
# (libc6-dev and linux-libc-dev of the target's architecture) that
# scripts/static-deps unpacked into ${VELQUARN_STATIC_DEPS}/sysroot, never the
# build machine's installed copy, which may be older or newer and is not
# what the release names. Included by the toolchain files of the static
# Linux targets, which set velquarn_triplet and velquarn_compiler_prefix
# ("" for the native compiler, "aarch64-linux-gnu-" for the cross one).
#
# The compiler's standard include directories are replaced (-nostdinc) by
# the same list with the sysroot's in place of the C library's: for C++ the
# libstdc++ ones, then GCC's own, then the sysroot's. The linker takes the
# start files (-B) and the libraries (-L) from the sysroot before its own
# directories. GCC's own headers and runtime (libstdc++, libgcc) are the
# compiler's. The linker's map (velquarn.map) shows which libc.a was linked;
# scripts/static-test checks it.
if(NOT VELQUARN_STATIC_DEPS AND DEFINED ENV{VELQUARN_STATIC_DEPS})
  set(VELQUARN_STATIC_DEPS "$ENV{VELQUARN_STATIC_DEPS}" CACHE PATH
    "Prefix of the static libraries of scripts/static-deps")
endif()
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELQUARN_STATIC_DEPS)

set(velquarn_sysroot ${VELQUARN_STATIC_DEPS}/sysroot)
set(velquarn_sysroot_lib ${velquarn_sysroot}/usr/lib/${velquarn_triplet})
if(NOT EXISTS ${velquarn_sysroot_lib}/libc.a)
  message(FATAL_ERROR "no ${velquarn_sysroot_lib}/libc.a: VELQUARN_STATIC_DEPS must name "
    "the prefix that scripts/static-deps made for this target")
endif()

execute_process(
  COMMAND ${velquarn_compiler_prefix}g++ -x c++ -E -Wp,-v /dev/null
  OUTPUT_QUIET ERROR_VARIABLE velquarn_search RESULT_VARIABLE velquarn_result)
if(NOT velquarn_result EQUAL 0)
  message(FATAL_ERROR "${velquarn_compiler_prefix}g++ does not run: ${velquarn_search}")
endif()
execute_process(
  COMMAND ${velquarn_compiler_prefix}gcc -print-file-name=include
  OUTPUT_VARIABLE velquarn_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REPLACE "\n" ";" velquarn_search "${velquarn_search}")
set(velquarn_cxx_includes "")
foreach(line IN LISTS velquarn_search)
  if(line MATCHES "^ (.*/c\\+\\+/.*)$")
    list(APPEND velquarn_cxx_includes -isystem ${CMAKE_MATCH_1})
  endif()
endforeach()
if(NOT velquarn_cxx_includes OR NOT IS_DIRECTORY ${velquarn_gcc_include})
  message(FATAL_ERROR "no C++ or GCC include directory of ${velquarn_compiler_prefix}g++")
endif()
set(velquarn_c_includes -isystem ${velquarn_gcc_include}
  -isystem ${velquarn_sysroot}/usr/include/${velquarn_triplet}
  -isystem ${velquarn_sysroot}/usr/include)

# The include directories go with the compiler itself (its mandatory
# arguments), not into CMAKE_<LANG>_FLAGS, which a project or a command
# line (-DCMAKE_C_FLAGS=...) may replace.
set(CMAKE_C_COMPILER ${velquarn_compiler_prefix}gcc -nostdinc ${velquarn_c_includes})
set(CMAKE_CXX_COMPILER ${velquarn_compiler_prefix}g++ -nostdinc
  ${velquarn_cxx_includes} ${velquarn_c_includes})
set(CMAKE_AR ${velquarn_compiler_prefix}gcc-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${velquarn_compiler_prefix}gcc-ranlib CACHE FILEPATH "")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-B${velquarn_sysroot_lib}/ -L${velquarn_sysroot_lib}")
endforeach()
