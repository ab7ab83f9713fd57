# Sourced by scripts/test.sh and scripts/stress.sh: the two sanitizer trees and how each is
# configured and built. Expects ROOT; sets BUILD_DIR, TSAN_DIR, JOBS, CTEST_JOBS, CTEST_JOBS_ALONE.
BUILD_DIR=${KESL_BUILD_DIR:-$ROOT/build/test}
TSAN_DIR=${KESL_TSAN_DIR:-$ROOT/build/tsan}
JOBS=${KESL_JOBS:-$(nproc)}
CTEST_JOBS=${KESL_CTEST_JOBS:-$((3 * JOBS / 2))}
CTEST_JOBS_ALONE=${KESL_CTEST_JOBS:-$((2 * JOBS))}
NICE=${NICE:-}

build_asan() {
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug -DKESL_SANITIZE=ON -DKESL_TESTS=ON -DKESL_BENCH=ON -DKESL_SHARED_LIBS=ON -DKESL_WERROR=ON \
    -DKESL_FUZZ_REPLAY=ON \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" >/dev/null
  cmake --build "$BUILD_DIR" -j "$JOBS"
}

build_tsan() {
  # No benchmarks: they add build time and run no threads worth checking.
  $NICE cmake -S "$ROOT" -B "$TSAN_DIR" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug -DKESL_SANITIZE_THREAD=ON -DKESL_TESTS=ON -DKESL_BENCH=OFF -DKESL_SHARED_LIBS=ON -DKESL_WERROR=ON \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" >/dev/null
  $NICE cmake --build "$TSAN_DIR" -j "$JOBS"
}

# The sanitizers' options for the ctest runs (kept when already set).
sanitizer_options() {
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp}
}
