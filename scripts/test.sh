#!/bin/sh
# Sets up and runs the whole test suite: installs dependencies, configures,
# builds (AddressSanitizer + UndefinedBehaviorSanitizer) and runs ctest.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${KESL_BUILD_DIR:-$ROOT/build/test}
JOBS=${KESL_JOBS:-$(nproc)}

scripts/install-deps.sh

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DKESL_SANITIZE=ON -DKESL_TESTS=ON -DKESL_BENCH=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$BUILD_DIR"
ctest --output-on-failure --timeout 300 -j "$JOBS" "$@"

"$ROOT/scripts/fuzz-regress.sh"
