#!/bin/sh
# Runs the fuzz targets for real: scripts/fuzz.sh [seconds] [targets...]
# Each target runs for the given seconds (default 60) from a working copy of its checked-in
# corpus in build/fuzz/work/<target>; crashes, leaks and time-outs are saved to
# build/fuzz/crashes/<target>/. Targets run side by side, KESL_FUZZ_PARALLEL at a time
# (default: half the cores). Minimise a new input into the corpus by hand:
#   build/fuzz/<family>/<family>_fuzz_<target> -minimize_crash=1 <input>   (crash)
#   build/fuzz/<family>/<family>_fuzz_<target> -merge=1 <corpus> <work>    (coverage)
set -eu
cd "$(dirname "$0")/.."
. scripts/fuzz-common.sh

SECONDS_EACH=${1:-60}
[ $# -gt 0 ] && shift
WANTED="$*"
PARALLEL=${KESL_FUZZ_PARALLEL:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}

scripts/install-deps.sh
fuzz_build >/dev/null

run_one() {
  family=$1
  name=$2
  work="$FUZZ_BUILD_DIR/work/$name"
  crashes="$FUZZ_BUILD_DIR/crashes/$name"
  mkdir -p "$work" "$crashes"
  [ -d "$family/fuzz/corpus/$name" ] && cp -n "$family/fuzz/corpus/$name"/* "$work"/ 2>/dev/null || true
  "$FUZZ_BUILD_DIR/$family/${family}_fuzz_$name" "$work" \
    -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -timeout=10 -max_len=4096 \
    -artifact_prefix="$crashes/" -print_final_stats=1 >"$FUZZ_BUILD_DIR/work/$name.log" 2>&1 || true
  found=$(find "$crashes" -type f | wc -l)
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$FUZZ_BUILD_DIR/work/$name.log" | grep -o '[0-9]*$' || echo "?")
  echo "fuzz: $name: $runs runs, $found saved in $crashes"
}

fuzz_targets | while read -r family name; do
  if [ -z "$WANTED" ] || echo " $WANTED " | grep -q " $name "; then echo "$family $name"; fi
done >"$FUZZ_BUILD_DIR/selected"
[ -s "$FUZZ_BUILD_DIR/selected" ] || { echo "fuzz: no such target: $WANTED" >&2; exit 1; }

mkdir -p "$FUZZ_BUILD_DIR/work"
while read -r family name; do
  while [ "$(jobs -p | wc -l)" -ge "$PARALLEL" ]; do sleep 1; done
  run_one "$family" "$name" &
done <"$FUZZ_BUILD_DIR/selected"
wait
