#!/bin/sh
# Sets up and runs the whole test suite: installs dependencies, then configures, builds and runs
# ctest twice, each in a build directory of its own: AddressSanitizer + UndefinedBehaviorSanitizer
# (KESL_BUILD_DIR, build/test), then ThreadSanitizer (KESL_TSAN_DIR, build/tsan; KESL_TSAN=0 skips it).
# Arguments go to both ctest runs. Last, the fuzz targets run once over their checked-in inputs.
# Debug information is line tables only (-g1): sanitizer reports keep file and line, and the two
# trees stay small enough for a build machine's disk.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${KESL_BUILD_DIR:-$ROOT/build/test}
TSAN_DIR=${KESL_TSAN_DIR:-$ROOT/build/tsan}
JOBS=${KESL_JOBS:-$(nproc)}

scripts/install-deps.sh

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DKESL_SANITIZE=ON -DKESL_TESTS=ON -DKESL_BENCH=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$BUILD_DIR" && ctest --output-on-failure --timeout 300 -j "$JOBS" "$@")

if [ "${KESL_TSAN:-1}" != 0 ]; then
  # No benchmarks: they add build time and run no threads worth checking.
  cmake -S "$ROOT" -B "$TSAN_DIR" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug -DKESL_SANITIZE_THREAD=ON -DKESL_TESTS=ON -DKESL_BENCH=OFF \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" >/dev/null
  cmake --build "$TSAN_DIR" -j "$JOBS"
  export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp}
  (cd "$TSAN_DIR" && ctest --output-on-failure --timeout 300 -j "$JOBS" "$@")
fi

"$ROOT/scripts/fuzz-regress.sh"
