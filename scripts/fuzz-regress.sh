#!/bin/sh
# Builds the fuzz targets and runs each once over its checked-in inputs: the corpus
# (<family>/fuzz/corpus/<target>/) and the fault inputs (<family>/fuzz/regress/<target>/).
set -eu
cd "$(dirname "$0")/.."
. scripts/fuzz-common.sh

fuzz_build
status=0
fuzz_targets | while read -r family name; do
  binary="$FUZZ_BUILD_DIR/$family/${family}_fuzz_$name"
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
  if "$binary" -rss_limit_mb=2048 -timeout=30 $inputs >"$FUZZ_BUILD_DIR/$name.log" 2>&1; then
    echo "fuzz-regress: $name: $count inputs ok"
  else
    echo "fuzz-regress: $name: FAILED (log: $FUZZ_BUILD_DIR/$name.log)" >&2
    tail -n 30 "$FUZZ_BUILD_DIR/$name.log" >&2
    exit 1
  fi
done || status=1
exit $status
