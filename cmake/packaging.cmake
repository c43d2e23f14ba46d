# What `cmake --install` puts where, and how CPack packs it: on Linux the
# program, its manual page and the licence, as a .deb (`cpack -G DEB`); a
# static Linux build as velquarn-<version>-linux-<processor>.tar.gz (`cpack
# -G TGZ`) and Windows as velquarn-<version>-windows-x86_64.zip (`cpack -G
# ZIP`): the program, the README, the licence and the licences of
# everything linked into it, in one folder (the manual page too on Linux,
# docs/windows.md on Windows). scripts/release makes the release files:
# the .deb with CPack under SOURCE_DATE_EPOCH, the archives itself from
# the installed tree (names, owners, modes and times fixed), so that a
# rebuild gives the same bytes.
# Included by the top-level CMakeLists.txt once the program is defined.
include(GNUInstallDirs)

if(WIN32 OR velquarn_static)
  if(WIN32)
    set(linked_deps ${VELQUARN_WINDOWS_DEPS})
  else()
    set(linked_deps ${VELQUARN_STATIC_DEPS})
  endif()
  install(TARGETS velquarn RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
  if(WIN32)
    # The Windows page the README links to, at the same place.
    install(FILES docs/windows.md DESTINATION docs)
  endif()
  if(linked_deps AND EXISTS ${linked_deps}/licenses)
    install(DIRECTORY ${linked_deps}/licenses/ DESTINATION licenses)
  endif()
else()
  install(TARGETS velquarn RUNTIME DESTINATION bin)
  # Debian's place for a package's licence.
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
endif()

# The manual page, gzip-compressed as Debian ships manual pages, or plain
# where there is no gzip; plain beside the static program (`man
# ./velquarn.1`); none on Windows, where the README is the manual.
# -n leaves the build's time stamp out, so the same source gives the same
# package.
set(man_source ${PROJECT_SOURCE_DIR}/docs/velquarn.1)
find_program(GZIP_PROGRAM gzip)
if(velquarn_static)
  install(FILES ${man_source} DESTINATION .)
elseif(GZIP_PROGRAM AND NOT WIN32)
  set(man_copy ${PROJECT_BINARY_DIR}/velquarn.1)
  add_custom_command(OUTPUT ${man_copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${man_source} ${man_copy}
    COMMAND ${GZIP_PROGRAM} -9nf ${man_copy}
    DEPENDS ${man_source}
    VERBATIM)
  add_custom_target(velquarn_man ALL DEPENDS ${man_copy}.gz)
  install(FILES ${man_copy}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
elseif(NOT WIN32)
  install(FILES ${man_source} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# `cpack -G DEB` in a build directory makes velquarn_<version>_<arch>.deb of
# what is installed above; dpkg-shlibdeps works out its dependencies.
set(CPACK_PACKAGE_NAME velquarn)
set(CPACK_PACKAGE_VENDOR velquarn)
set(CPACK_PACKAGE_CONTACT "velquarn developers <developers@velquarn.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "command-line client for the velquarn model service")
set(CPACK_PACKAGE_DESCRIPTION "\
velquarn lists the models of the velquarn model service and sends it \
prompts, from its arguments or from standard input, writing the reply body \
to standard output byte for byte so that it sits in shell pipelines. It \
speaks HTTPS only (plain HTTP only to loopback), never follows a redirect \
and bounds its input, output and time.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(WIN32)
  # `cpack -G ZIP` makes velquarn-<version>-windows-x86_64.zip.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME
    "velquarn-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR}")
  string(REPLACE AMD64 x86_64 CPACK_PACKAGE_FILE_NAME
    ${CPACK_PACKAGE_FILE_NAME})
elseif(velquarn_static)
  # `cpack -G TGZ` makes velquarn-<version>-linux-<processor>.tar.gz.
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME
    "velquarn-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
endif()
include(CPack)
