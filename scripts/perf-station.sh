#!/bin/sh
# Cost figures of the Release service on the simulated station (scripts/perf-station.js): for
# each count of charge points in KESL_PERF_CPS (default "3"), all charging under OCPP 1.6 with
# the strict ocpp-rpc central system, and once idle (no car started), it prints CPU (% of one
# core), wake-ups/s (also by thread), VmHWM, while charging the fsync-class calls per second
# (fsync, fdatasync, sync_file_range, msync: by call and by file, over a window of their own
# after the CPU window), the storage calls of a window under strace -c -f and the time from
# SIGINT to exit. The service runs pinned to one core (KESL_BENCH_CPU, default: the last one) in
# a private network namespace (as root with root's rights, so the LED thread has its real-time
# priority), in a temporary folder. KESL_PERF_WINDOW sets the window (s, default 20);
# KESL_PERF_BINARY runs that service binary instead of building the Release one;
# KESL_PERF_BUTTONS=0 runs the station without its buttons.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${KESL_BUILD_DIR:-$ROOT/build/run}
JOBS=${KESL_JOBS:-$(nproc)}
CPU=${KESL_BENCH_CPU:-$(($(nproc) - 1))}
WINDOW=${KESL_PERF_WINDOW:-20}
COUNTS=${KESL_PERF_CPS:-3}

BINARY=${KESL_PERF_BINARY:-}

scripts/install-deps.sh

if [ -z "$BINARY" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DKESL_SANITIZE=OFF -DKESL_TESTS=OFF -DKESL_BENCH=OFF >/dev/null
  cmake --build "$BUILD_DIR" -j "$JOBS" --target kesl-service
  BINARY="$BUILD_DIR/firmware/kesl-service"
fi

# As root the namespace keeps root's rights, so that the LED thread runs at its real-time
# priority as on the station; otherwise a user namespace provides it (without that priority).
UNSHARE="unshare -rn"
[ "$(id -u)" = 0 ] && UNSHARE="unshare -n"
for mode in idle $COUNTS; do
  if [ "$mode" = idle ]; then set -- 3 idle; else set -- "$mode" charging; fi
  $UNSHARE sh -c 'ip link set lo up && exec node "$@"' sh "$ROOT/scripts/perf-station.js" \
    "$BINARY" "$1" "$WINDOW" "$CPU" "$2"
done
