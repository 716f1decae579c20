# Sourced by tools/sanitize and tools/fuzz: configures a clang-19 build directory with the
# given sanitizers, warnings as errors, and every report fatal. The ASan+UBSan directory
# also carries libFuzzer's coverage hooks and the fuzz targets, so the suite and the
# fuzzers share one build: the tests link without libFuzzer and the hooks stay idle.
# Both sanitizer builds run on Korvalen's own jthread and stop_token (the polyfill a
# toolchain without them gets), so it passes the whole suite under ASan+UBSan and is raced
# under TSan; the plain build runs on the standard library's.
#
#   clang_configure BUILD_DIR address,undefined|thread [extra cmake arguments...]
clang_configure() {
  dir=$1
  sanitizers=$2
  shift 2
  flags="-fno-sanitize-recover=all"
  fuzz=OFF
  if [ "$sanitizers" = address,undefined ]; then
    flags="$flags -fsanitize=fuzzer-no-link"
    fuzz=ON
  fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DKORVALEN_SANITIZE="$sanitizers" -DKORVALEN_WERROR=ON -DKORVALEN_FUZZ="$fuzz" \
    -DKORVALEN_JTHREAD_POLYFILL=ON "$@" >/dev/null
}
