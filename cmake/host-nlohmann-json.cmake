# nlohmann-json for the tests of the cross-built and static programs. It is
# header-only and the same on every system, so the build machine's copy
# (Debian's nlohmann-json3-dev) serves; only its own folder is copied into
# the build tree, so that none of the build machine's other headers reach
# a compiler that must not see them. Defines nlohmann_json::nlohmann_json.
find_path(VELQUARN_HOST_NLOHMANN_JSON nlohmann/json.hpp
  PATHS /usr/include /usr/local/include
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(host_json_include ${CMAKE_BINARY_DIR}/host-include)
file(COPY ${VELQUARN_HOST_NLOHMANN_JSON}/nlohmann
  DESTINATION ${host_json_include})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${host_json_include})
