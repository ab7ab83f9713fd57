# Shared by scripts/bench-ocpp.sh and scripts/bench-http.sh (sourced): the Release build of the
# benchmarks in build/bench and the core the measured side is pinned to.
ROOT=$(pwd)
BUILD_DIR=${KESL_BENCH_BUILD_DIR:-$ROOT/build/bench}
JOBS=${KESL_JOBS:-$(nproc)}
CPU=${KESL_BENCH_CPU:-$(($(nproc) - 1))}

# Configures the build folder in Release unless it is configured already, and builds the targets.
bench_build() {
  scripts/install-deps.sh
  if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
      -DCMAKE_BUILD_TYPE=Release -DKESL_SANITIZE=OFF -DKESL_TESTS=OFF -DKESL_BENCH=ON >/dev/null
  fi
  cmake --build "$BUILD_DIR" -j "$JOBS" --target "$@"
}
