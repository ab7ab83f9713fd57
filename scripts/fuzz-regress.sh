#!/bin/sh
# Builds the fuzz targets and runs each once over its checked-in inputs: the corpus
# (<family>/fuzz/corpus/<target>/) and the fault inputs (<family>/fuzz/regress/<target>/).
# With KESL_FUZZ_REPLAY_DIR set to a tree configured with -DKESL_FUZZ_REPLAY=ON (scripts/test.sh's
# sanitizer tree), its replayers run the inputs instead and nothing is built here.
set -eu
cd "$(dirname "$0")/.."
. scripts/fuzz-common.sh

if [ -n "${KESL_FUZZ_REPLAY_DIR:-}" ]; then
  FUZZ_BIN_DIR=$KESL_FUZZ_REPLAY_DIR
  LOG_DIR=$KESL_FUZZ_REPLAY_DIR/fuzz-replay
  mkdir -p "$LOG_DIR"
else
  fuzz_build
  FUZZ_BIN_DIR=$FUZZ_BUILD_DIR
  LOG_DIR=$FUZZ_BUILD_DIR
fi
status=0
fuzz_targets | while read -r family name; do
  binary="$FUZZ_BIN_DIR/$family/${family}_fuzz_$name"
  if [ ! -x "$binary" ]; then
    echo "fuzz-regress: $name: no target $binary" >&2
    exit 1
  fi
  inputs=""
  for dir in "$family/fuzz/corpus/$name" "$family/fuzz/regress/$name"; do
    [ -d "$dir" ] || continue
    for input in $(find "$dir" -type f | sort); do
      inputs="$inputs $input"
    done
  done
  if [ -z "$inputs" ]; then
    echo "fuzz-regress: $name: no inputs" >&2
    exit 1
  fi
  count=$(echo $inputs | wc -w)
  if "$binary" -rss_limit_mb=2048 -timeout=30 $inputs >"$LOG_DIR/$name.log" 2>&1; then
    echo "fuzz-regress: $name: $count inputs ok"
  else
    echo "fuzz-regress: $name: FAILED (log: $LOG_DIR/$name.log)" >&2
    tail -n 30 "$LOG_DIR/$name.log" >&2
    exit 1
  fi
done || status=1
exit $status
