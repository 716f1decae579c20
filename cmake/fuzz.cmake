# libFuzzer targets for the parsers of outside input (tools/fuzz builds and runs them).
# They need clang: configure with CMAKE_CXX_COMPILER=clang++-19 and compile everything
# with -fsanitize=fuzzer-no-link so the library's code feeds the fuzzer's coverage.
if(KORVALEN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KORVALEN_FUZZ needs clang (libFuzzer); got ${CMAKE_CXX_COMPILER_ID}")
  endif()
  add_subdirectory(tests/fuzz ${PROJECT_BINARY_DIR}/fuzz)
endif()
