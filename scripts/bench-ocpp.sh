#!/bin/sh
# Frame-path speed side by side: builds the OCPP validator benchmark (Release, build/bench),
# then, pinned to one core, runs its parse + validate of a MeterValues CALL and ocpp-rpc's own
# receive checks (JSON.parse + ajv) on the same frame, in turns, and prints both and the ratio
# (median of the rounds). ocpp-rpc also checks the "date-time" formats (ajv-formats), which the
# stack's validator leaves to the converters.
# KESL_BENCH_CPU picks the core (default: the last one), KESL_BENCH_ROUNDS the turns (default 3).
set -eu
cd "$(dirname "$0")/.."
. scripts/bench-common.sh
ROUNDS=${KESL_BENCH_ROUNDS:-3}
BENCH=BM_MeterValues16_ParseAndValidate

bench_build ocpp_bench_validator

export NODE_PATH="$ROOT/tools/node_modules"
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

# Frames per second of one benchmark run, from its JSON report
kesl_rate() {
  node -e 'const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    const b = r.benchmarks.find((x) => x.name === process.argv[2]);
    if (!b || b.error_occurred) { console.error((b && b.error_message) || "no result"); process.exit(1); }
    console.log(Math.round(b.items_per_second));' "$1" "$BENCH"
}

echo "pinned to cpu $CPU, $ROUNDS rounds"
round=1
while [ "$round" -le "$ROUNDS" ]; do
  taskset -c "$CPU" "$BUILD_DIR/ocpp/ocpp_bench_validator" --benchmark_filter="^$BENCH\$" \
    --benchmark_min_time=2 --benchmark_format=json >"$OUT/bench.json"
  kesl_rate "$OUT/bench.json" >>"$OUT/kesl"
  taskset -c "$CPU" node "$ROOT/ocpp/bench/ocpp_rpc_validator.js" 2 >>"$OUT/ocpp-rpc"
  printf 'round %s: kesl %s, ocpp-rpc %s frames/s\n' "$round" "$(tail -n1 "$OUT/kesl")" "$(tail -n1 "$OUT/ocpp-rpc")"
  round=$((round + 1))
done

# Medians of each side and of the ratios of the rounds (each taken under the same load)
node -e 'const fs = require("fs");
  const values = (f) => fs.readFileSync(f, "utf8").trim().split("\n").map(Number);
  const median = (v) => { const s = [...v].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
  const kesl = values(process.argv[1]), rpc = values(process.argv[2]);
  const m = (x) => (x / 1e6).toFixed(3);
  console.log(`kesl parse + validate (${process.argv[3]}): ${m(median(kesl))} M frames/s`);
  console.log(`ocpp-rpc JSON.parse + ajv validate:          ${m(median(rpc))} M frames/s`);
  console.log(`ratio: ${median(kesl.map((k, i) => k / rpc[i])).toFixed(2)}x`);' "$OUT/kesl" "$OUT/ocpp-rpc" "$BENCH"
