#!/bin/sh
# Sets up and runs the whole test suite: installs dependencies, then configures, builds and runs
# ctest twice, each in a build directory of its own: AddressSanitizer + UndefinedBehaviorSanitizer
# (KESL_BUILD_DIR, build/test), then ThreadSanitizer (KESL_TSAN_DIR, build/tsan; KESL_TSAN=0 skips it).
# Arguments go to both ctest runs. Last, the fuzz targets run once over their checked-in inputs,
# built in the first tree with a replaying main of their own (KESL_FUZZ_REPLAY): the libFuzzer
# build with clang (scripts/fuzz.sh) would compile the libraries a third time for it.
# Both builds stop on a compiler warning (KESL_WERROR).
# Debug information is line tables only (-g1), and the tests link the service's libraries shared
# (KESL_SHARED_LIBS) rather than each holding a copy: sanitizer reports keep file and line, and
# the two trees stay small enough for a build machine's disk (about 5 GB each, not 20).
# The tests mostly wait on their peers, so the ThreadSanitizer build runs beside the first ctest
# run, at low priority; its output goes to <its build dir>.log and is shown when it fails.
# KESL_OVERLAP=0 runs in turn.
# For the same reason ctest runs twice as many tests as there are build jobs, in both runs
# (KESL_CTEST_JOBS sets it): a test keeps about 0.4 of a core busy (the random session shards,
# half of a ctest run's test time, about 0.05: they wait out the stack's real timers), the
# build beside the first run is niced, and the station clusters' shared clock waits for a
# process the machine stalls.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
OVERLAP=${KESL_OVERLAP:-1}
NICE=
if [ "$OVERLAP" != 0 ]; then NICE="nice -n 15"; fi
. "$ROOT/scripts/test-trees.sh"

scripts/install-deps.sh

bg_pid=
# start_build <name> <log>: runs build_<name> in the background when overlapping, else at once;
# wait_build then waits for it and fails showing its log.
start_build() {
  bg_log=$2
  if [ "$OVERLAP" != 0 ]; then
    mkdir -p "$(dirname "$bg_log")"
    "build_$1" >"$bg_log" 2>&1 &
    bg_pid=$!
  else
    "build_$1"
    bg_pid=
  fi
}
wait_build() {
  [ -n "$bg_pid" ] || return 0
  pid=$bg_pid
  # Waited for once: a later run_ctest has no build beside it
  bg_pid=
  if ! wait "$pid"; then
    cat "$bg_log" >&2
    echo "test.sh: the build logged in $bg_log failed" >&2
    exit 1
  fi
}

# run_ctest <build dir> <jobs> [args]: ctest's status, after the build beside it has ended
run_ctest() {
  dir=$1
  jobs=$2
  shift 2
  status=0
  (cd "$dir" && ctest --output-on-failure --timeout 300 -j "$jobs" "$@") || status=$?
  wait_build
  if [ "$status" != 0 ]; then
    # A random sequence's seed and what it broke, again at the end where a short log keeps them
    grep -A 4 ') broke:$' "$dir/Testing/Temporary/LastTest.log" 2>/dev/null | cut -c 1-300 | head -n 40 >&2 || true
    exit "$status"
  fi
}

build_asan
sanitizer_options

if [ "${KESL_TSAN:-1}" != 0 ]; then
  start_build tsan "$TSAN_DIR.log"
  run_ctest "$BUILD_DIR" "$CTEST_JOBS" "$@"
  run_ctest "$TSAN_DIR" "$CTEST_JOBS" "$@"
else
  run_ctest "$BUILD_DIR" "$CTEST_JOBS" "$@"
fi

# The fuzz targets' checked-in inputs, replayed by the sanitizer tree's own build of the targets
KESL_FUZZ_REPLAY_DIR="$BUILD_DIR" "$ROOT/scripts/fuzz-regress.sh"
