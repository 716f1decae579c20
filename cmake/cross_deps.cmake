# Third-party libraries for a cross build. The build host's CMake packages describe its
# own libraries and /usr/include is glibc's, so neither may reach the target: the three
# header-only libraries are copied into a private include directory and GoogleTest is
# compiled for the target from its sources.
set(KORVALEN_HOST_INCLUDE_DIR /usr/include CACHE PATH
    "Where the build host keeps the fmt, CLI11 and nlohmann headers")
set(KORVALEN_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources, compiled for the target")

set(_cross_include ${CMAKE_BINARY_DIR}/cross-include)
foreach(dir fmt CLI nlohmann)
  if(NOT IS_DIRECTORY ${KORVALEN_HOST_INCLUDE_DIR}/${dir})
    message(FATAL_ERROR "${KORVALEN_HOST_INCLUDE_DIR}/${dir} is missing: install libfmt-dev, "
                        "libcli11-dev and nlohmann-json3-dev (tools/install-deps)")
  endif()
  file(COPY ${KORVALEN_HOST_INCLUDE_DIR}/${dir} DESTINATION ${_cross_include})
endforeach()

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt INTERFACE ${_cross_include})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 INTERFACE ${_cross_include})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${_cross_include})

if(KORVALEN_TESTS)
  if(NOT EXISTS ${KORVALEN_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${KORVALEN_GOOGLETEST_SOURCE_DIR}: "
                        "install googletest (tools/install-deps --macos)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # Defines GTest::gtest, GTest::gmock and their _main variants, as find_package would.
  add_subdirectory(${KORVALEN_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
