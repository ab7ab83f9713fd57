#!/bin/sh
# Runs the whole suite of the sanitizer trees again and again with a CPU load beside it, and lists
# every test that failed, with its seed and its log. The trees are those of scripts/test.sh
# (build/test and build/tsan; KESL_BUILD_DIR, KESL_TSAN_DIR), built here first, so a stress run
# can follow a change at once: a tree already configured with the same options is not configured
# again, one that ninja finds up to date is not built, and each step is named as it starts.
#
#   scripts/stress.sh [-h] [-n ROUNDS] [-s STREAK] [-t asan|tsan|both] [-l LOOPS] [-- ctest args]
#
# -h  this text
# -n  rounds at most (default 5)
# -s  stop once this many rounds in a row passed in every tree (default: run every round)
# -t  the trees: "both" (default) runs the two trees' suites at the same time, each the other's
#     load; "asan" or "tsan" runs one
# -l  busy loops beside the suites, at the suites' own priority (default 0: the two trees' suites
#     side by side keep a load of two to three times the cores)
#
# Each round's ctest output, each failed test's own log and the load average seen every 10 s go
# to build/stress/<date>/ (KESL_STRESS_DIR); each round prints how long it took, and the summary
# at the end names each failure and where its log is, and sets the load average against the
# machine's cores (and the cores this run may use, when its CPU affinity allows fewer).
# Exits 1 when a test failed, 0 when every round passed, 2 on a wrong option.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
. "$ROOT/scripts/test-trees.sh"

# The comment above, without its marks
usage() {
  sed -n '2,/^[^#]/ s/^# \{0,1\}//p' "$ROOT/scripts/stress.sh"
}
wrong() {
  echo "stress.sh: $1" >&2
  usage >&2
  exit 2
}

ROUNDS=5
STREAK=0
TREES=both
LOOPS=0
while getopts :hn:s:t:l: opt; do
  case $opt in
    h) usage; exit 0 ;;
    n) ROUNDS=$OPTARG ;;
    s) STREAK=$OPTARG ;;
    t) TREES=$OPTARG ;;
    l) LOOPS=$OPTARG ;;
    :) wrong "-$OPTARG needs a value" ;;
    *) wrong "unknown option -$OPTARG" ;;
  esac
done
shift $((OPTIND - 1))
case $TREES in
  asan | tsan | both) ;;
  *) wrong "-t takes asan, tsan or both, not \"$TREES\"" ;;
esac
for count in "$ROUNDS" "$STREAK" "$LOOPS"; do
  case $count in
    '' | *[!0-9]*) wrong "-n, -s and -l take a whole number, not \"$count\"" ;;
  esac
done

OUT=${KESL_STRESS_DIR:-$ROOT/build/stress/$(date +%Y%m%d-%H%M%S)}
mkdir -p "$OUT"

scripts/install-deps.sh
if [ "$TREES" != tsan ]; then build_asan; fi
if [ "$TREES" != asan ]; then build_tsan; fi
sanitizer_options

pids=
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
}
trap cleanup EXIT INT TERM

# The load: busy loops, and the load average sampled while the suites run
i=0
while [ "$i" -lt "$LOOPS" ]; do
  sh -c 'while :; do :; done' &
  pids="$pids $!"
  i=$((i + 1))
done
# (at once, so that a short run has a sample too, then every 10 s; the sampler's output goes
# nowhere, so that its last sleep holds no pipe of the caller open once it is stopped)
cut -d' ' -f1 /proc/loadavg >>"$OUT/loadavg"
(while sleep 10; do cut -d' ' -f1 /proc/loadavg >>"$OUT/loadavg"; done) >/dev/null 2>&1 &
pids="$pids $!"

# run_tree <name> <dir> <jobs> <round> [ctest args]: the tree's whole suite, its log kept
run_tree() {
  name=$1
  dir=$2
  jobs=$3
  round=$4
  shift 4
  status=0
  (cd "$dir" && ctest --timeout 300 -j "$jobs" "$@") >"$OUT/round$round-$name.log" 2>&1 || status=$?
  cp "$dir/Testing/Temporary/LastTest.log" "$OUT/round$round-$name.LastTest.log" 2>/dev/null || true
  return "$status"
}

# note_failures <name> <round>: one line per failed test in $OUT/failures, its log cut out of
# the run's LastTest.log
note_failures() {
  name=$1
  round=$2
  last="$OUT/round$round-$name.LastTest.log"
  # ctest's list of the tests that failed (those that did not run, a skipped one, are listed above it)
  sed -n '/^The following tests FAILED:/,$ s/^[[:space:]]*[0-9]* - \(.*\) (\(.*\))$/\1|\2/p' "$OUT/round$round-$name.log" |
    while IFS='|' read -r test why; do
    file="$OUT/round$round-$name-$(printf '%s' "$test" | tr -c 'A-Za-z0-9_.-' '_').log"
    awk -v t="$test" '
      !on && index($0, " Testing: " t) > 0 && substr($0, index($0, " Testing: ") + 10) == t { on = 1 }
      on { print }
      on && index($0, "\"" t "\" time elapsed:") == 1 { exit }' "$last" >"$file" 2>/dev/null || true
    seed=$(grep -m 1 -o 'seed [0-9][0-9]*' "$file" 2>/dev/null || true)
    echo "round $round $name: $test ($why)${seed:+ $seed} — $file" >>"$OUT/failures"
  done
}

passed_in_row=0
round=1
failed_any=0
while [ "$round" -le "$ROUNDS" ]; do
  echo "stress.sh: round $round of $ROUNDS ($TREES, $LOOPS busy loops)"
  round_start=$(date +%s)
  ok=1
  case $TREES in
    both)
      run_tree asan "$BUILD_DIR" "$CTEST_JOBS_BESIDE" "$round" "$@" &
      asan=$!
      tsan_status=0
      run_tree tsan "$TSAN_DIR" "$CTEST_JOBS" "$round" "$@" || tsan_status=$?
      asan_status=0
      wait "$asan" || asan_status=$?
      [ "$asan_status" = 0 ] || { ok=0; note_failures asan "$round"; }
      [ "$tsan_status" = 0 ] || { ok=0; note_failures tsan "$round"; }
      ;;
    asan) run_tree asan "$BUILD_DIR" "$CTEST_JOBS_BESIDE" "$round" "$@" || { ok=0; note_failures asan "$round"; } ;;
    tsan) run_tree tsan "$TSAN_DIR" "$CTEST_JOBS" "$round" "$@" || { ok=0; note_failures tsan "$round"; } ;;
  esac
  for name in asan tsan; do
    log="$OUT/round$round-$name.log"
    [ -f "$log" ] && echo "  $name: $(grep -m 1 'tests passed' "$log" || echo 'no summary (see its log)')"
  done
  echo "  round $round took $(duration $(($(date +%s) - round_start)))"
  if [ "$ok" = 1 ]; then
    passed_in_row=$((passed_in_row + 1))
  else
    passed_in_row=0
    failed_any=1
  fi
  if [ "$STREAK" -gt 0 ] && [ "$passed_in_row" -ge "$STREAK" ]; then break; fi
  round=$((round + 1))
done

echo
echo "stress.sh: $((round > ROUNDS ? ROUNDS : round)) round(s), the last $passed_in_row passed in a row; logs in $OUT"
# The load average counts the runnable tasks of the whole machine: it is set against all its
# cores, not against those this run's CPU affinity (taskset) leaves it
cores=$(nproc --all)
usable=$(nproc)
on="the machine's $cores cores"
[ "$usable" = "$cores" ] || on="$on (this run may use $usable of them)"
ON=$on awk '{ n++; s += $1; if (min == "" || $1 < min) min = $1; if ($1 > max) max = $1 }
     END { if (n) printf "stress.sh: load average (1 min) %.1f on average, %.1f to %.1f, over %d samples, on %s\n", s / n, min, max, n, ENVIRON["ON"] }' \
  "$OUT/loadavg"
if [ -s "$OUT/failures" ]; then
  echo "stress.sh: failed:"
  cat "$OUT/failures"
fi
exit "$failed_any"
