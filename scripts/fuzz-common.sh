# Shared by scripts/fuzz-regress.sh and scripts/fuzz.sh (sourced): the clang build of the
# libFuzzer targets in build/fuzz, libraries and targets only. Line tables only (-g1): the
# reports keep file and line, and the build takes about a sixth less time than with -g.
ROOT=$(pwd)
FUZZ_BUILD_DIR=${KESL_FUZZ_BUILD_DIR:-$ROOT/build/fuzz}
FUZZ_JOBS=${KESL_JOBS:-$(nproc)}

fuzz_build() {
  CC=clang-14 CXX=clang++-14 cmake -S "$ROOT" -B "$FUZZ_BUILD_DIR" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DKESL_FUZZ=ON -DKESL_TESTS=OFF -DKESL_BENCH=OFF >/dev/null
  cmake --build "$FUZZ_BUILD_DIR" -j "$FUZZ_JOBS" --target fuzzers
}

# Lines "<family> <name>" for every target source <family>/fuzz/fuzz_<name>.cpp
fuzz_targets() {
  for src in platform/fuzz/fuzz_*.cpp ocpp/fuzz/fuzz_*.cpp firmware/fuzz/fuzz_*.cpp; do
    [ -f "$src" ] || continue
    family=${src%%/*}
    name=$(basename "$src" .cpp)
    echo "$family ${name#fuzz_}"
  done
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
