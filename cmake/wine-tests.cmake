# The tests of the Windows build, run on the build machine under Wine, in a
# prefix of this build directory (made by scripts/windows-test).
#
# CTest runs the Windows unit tests under Wine through wine-run. The Linux
# build's program tests (scripts/windows-test) take a launcher in the
# program's place through VELQUARN_PROGRAM: velquarn-wine runs velquarn.exe,
# velquarn-short-deadline-wine its short-deadline twin and
# velquarn-windows-trust-wine the tool that changes the Windows store
# (VELQUARN_TRUST_TOOL).
if(CMAKE_CROSSCOMPILING_EMULATOR)
  return()
endif()
find_program(VELQUARN_WINE wine64 PATHS /usr/lib/wine REQUIRED)
set(VELQUARN_WINEPREFIX ${CMAKE_BINARY_DIR}/wine)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in
  ${CMAKE_BINARY_DIR}/wine-run @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)

set(VELQUARN_WINE_RUN ${CMAKE_BINARY_DIR}/wine-run)
file(READ ${CMAKE_CURRENT_LIST_DIR}/wine-program.in velquarn_wine_launcher)
foreach(launched velquarn velquarn-short-deadline velquarn-windows-trust)
  set(VELQUARN_WINE_PROGRAM "$<TARGET_FILE:${launched}>")
  string(CONFIGURE "${velquarn_wine_launcher}" launcher @ONLY)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/${launched}-wine
    CONTENT "${launcher}"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
      GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
