# The tests of a Linux build for another processor (the aarch64 one of
# cmake/aarch64-linux-gnu.cmake), run on the build machine under qemu's
# user-mode emulator. Every program of the build is static, so qemu needs
# no library directory of the target.
#
# CTest runs the test programs under the emulator. The build machine's
# tests of the built program (scripts/static-test linux-aarch64) take a launcher in its
# place through VELQUARN_PROGRAM (and its short-deadline twin through
# VELQUARN_SHORT_DEADLINE_PROGRAM): velquarn-qemu runs it as it is;
# velquarn-qemu-armcap0 with OPENSSL_armcap=0, so that OpenSSL takes its
# plain C code and none of the processor's crypto or vector instructions.
# The launcher sets the variable itself, since the tests hand the program
# an environment of their own.
find_program(VELQUARN_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR} REQUIRED)
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELQUARN_QEMU})
endif()

file(READ ${CMAKE_CURRENT_LIST_DIR}/qemu-program.in velquarn_qemu_launcher)
macro(velquarn_qemu_launcher program name options)
  set(VELQUARN_EMULATED_PROGRAM "$<TARGET_FILE:${program}>")
  set(VELQUARN_QEMU_OPTIONS "${options}")
  string(CONFIGURE "${velquarn_qemu_launcher}" launcher @ONLY)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/${name}
    CONTENT "${launcher}"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
      GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endmacro()
# The program and its short-deadline twin (VELQUARN_SHORT_DEADLINE_PROGRAM).
foreach(program velquarn velquarn-short-deadline)
  velquarn_qemu_launcher(${program} ${program}-qemu "")
  velquarn_qemu_launcher(${program} ${program}-qemu-armcap0
    "-E OPENSSL_armcap=0")
endforeach()
