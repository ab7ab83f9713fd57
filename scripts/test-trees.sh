# Sourced by scripts/test.sh and scripts/stress.sh: the two sanitizer trees and how each is
# configured and built. Expects ROOT; sets BUILD_DIR, TSAN_DIR, JOBS, CTEST_JOBS, CTEST_JOBS_BESIDE.
BUILD_DIR=${KESL_BUILD_DIR:-$ROOT/build/test}
TSAN_DIR=${KESL_TSAN_DIR:-$ROOT/build/tsan}
JOBS=${KESL_JOBS:-$(nproc)}
# Tests at once in a ctest run; fewer in the stress run's first tree, beside the second's whole suite
CTEST_JOBS=${KESL_CTEST_JOBS:-$((2 * JOBS))}
CTEST_JOBS_BESIDE=${KESL_CTEST_JOBS:-$((3 * JOBS / 2))}
NICE=${NICE:-}

build_asan() {
  build_tree asan "$BUILD_DIR" "" -DCMAKE_BUILD_TYPE=Debug -DKESL_SANITIZE=ON -DKESL_TESTS=ON -DKESL_BENCH=ON \
    -DKESL_SHARED_LIBS=ON -DKESL_WERROR=ON -DKESL_FUZZ_REPLAY=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
}

build_tsan() {
  # No benchmarks: they add build time and run no threads worth checking.
  build_tree tsan "$TSAN_DIR" "$NICE" -DCMAKE_BUILD_TYPE=Debug -DKESL_SANITIZE_THREAD=ON -DKESL_TESTS=ON \
    -DKESL_BENCH=OFF -DKESL_SHARED_LIBS=ON -DKESL_WERROR=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
}

# build_tree <name> <dir> <nice> <cmake -D options...>: configures the tree unless it is already
# generated for Ninja with these options (ninja runs cmake again itself when a CMakeLists.txt or
# a globbed directory changed), then lets ninja build what is out of date; a line for each step
# on stdout, ninja's output with them.
build_tree() {
  tree_name=$1
  tree_dir=$2
  tree_nice=$3
  shift 3
  tree_shown="the $tree_name tree ${tree_dir#"$ROOT"/}"
  if ! configured "$tree_dir" "$@"; then
    echo "${0##*/}: configuring $tree_shown"
    $tree_nice cmake -S "$ROOT" -B "$tree_dir" -G Ninja "$@" >/dev/null || return
  fi
  echo "${0##*/}: building $tree_shown (cmake --build -j $JOBS)"
  tree_start=$(date +%s)
  # ninja's output is kept too, to tell whether it found anything to do: up to date when it ran
  # no cmake and ended with "no work to do" (a dry run cannot tell: it takes the globbed
  # directories for changed)
  rm -f "$tree_dir/.build-failed"
  { $tree_nice cmake --build "$tree_dir" -j "$JOBS" 2>&1 || echo "$?" >"$tree_dir/.build-failed"; } |
    tee "$tree_dir/.build.log"
  if [ -f "$tree_dir/.build-failed" ]; then return "$(cat "$tree_dir/.build-failed")"; fi
  if [ "$(tail -n 1 "$tree_dir/.build.log")" = "ninja: no work to do." ] &&
    ! grep -q '^\[[0-9/]*\] Re-running CMake' "$tree_dir/.build.log"; then
    echo "${0##*/}: $tree_shown was up to date"
  else
    echo "${0##*/}: built $tree_shown in $(duration $(($(date +%s) - tree_start)))"
  fi
}

# configured <dir> <cmake -D options...>: the tree is generated for Ninja and its CMakeCache.txt
# holds each option's value
configured() {
  [ -f "$1/CMakeCache.txt" ] && [ -f "$1/build.ninja" ] || return 1
  cache=$1/CMakeCache.txt
  shift
  for option in "$@"; do
    setting=${option#-D}
    key=${setting%%=*}
    KEY=${key%%:*} VALUE=${setting#*=} awk '
      { name = substr($0, 1, index($0, "=") - 1); sub(/:.*/, "", name) }
      name == ENVIRON["KEY"] { found = substr($0, index($0, "=") + 1) == ENVIRON["VALUE"] }
      END { exit !found }' "$cache" || return 1
  done
}

# duration <seconds>: "42 s", "7 min 5 s"
duration() {
  if [ "$1" -ge 60 ]; then echo "$(($1 / 60)) min $(($1 % 60)) s"; else echo "$1 s"; fi
}

# The sanitizers' options for the ctest runs (kept when already set).
sanitizer_options() {
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp}
}
