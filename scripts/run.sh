#!/bin/sh
# Sets up and runs the service on a simulated station: installs dependencies, builds it
# (Release, no sanitizers) and runs it in the working folder ./run/. A folder without a
# config.json gets scripts/sim-station.json: three simulated charge points running their
# automatic scenario, a simulated grid meter and a virtual card reader.
# The fixed target paths (/data/..., /proc/..., /dev/...) resolve under that folder.
# Stop it with Ctrl+C. Extra arguments go to the service (for example --db other.db).
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${KESL_BUILD_DIR:-$ROOT/build/run}
RUN_DIR=${KESL_RUN_DIR:-$ROOT/run}
JOBS=${KESL_JOBS:-$(nproc)}

scripts/install-deps.sh

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DKESL_SANITIZE=OFF -DKESL_TESTS=OFF -DKESL_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target kesl-service

mkdir -p "$RUN_DIR"
if [ ! -e "$RUN_DIR/config.json" ]; then
  install -m 600 "$ROOT/scripts/sim-station.json" "$RUN_DIR/config.json"
fi
cd "$RUN_DIR"
KESL_ROOT_PREFIX="$RUN_DIR" exec "$BUILD_DIR/firmware/kesl-service" "$@"
