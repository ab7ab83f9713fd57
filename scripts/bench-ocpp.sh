#!/bin/sh
# Frame-path speed side by side: builds the OCPP validator benchmark (Release, build/bench),
# then, pinned to one core, runs for each frame of ocpp/bench/frames.json (OCPP 1.6 MeterValues
# and BootNotification; OCPP 2.0.1 MeterValues of 8 sampled values, TransactionEvent Updated
# with 8 sampled values, BootNotification) the service's receive checks on the CALL (parse,
# schema validation, the "date-time" reads the converters make: BM_Frame_<name>) and ocpp-rpc's
# own receive checks on the same text (JSON.parse + ajv, which checks the "date-time" formats
# through ajv-formats), in turns, and prints both and the ratio (median of the rounds).
# KESL_BENCH_CPU picks the core (default: the last one), KESL_BENCH_ROUNDS the turns (default 3),
# KESL_BENCH_FRAMES the frames (default: all of frames.json, in its order).
set -eu
cd "$(dirname "$0")/.."
. scripts/bench-common.sh
ROUNDS=${KESL_BENCH_ROUNDS:-3}
FRAMES_FILE="$ROOT/ocpp/bench/frames.json"

bench_build ocpp_bench_validator

export NODE_PATH="$ROOT/tools/node_modules"
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

# One member of a frame of frames.json
frame_field() {
  node -e 'const f = require(process.argv[1])[process.argv[2]];
    if (!f) { console.error("no frame " + process.argv[2]); process.exit(1); }
    process.stdout.write(String(f[process.argv[3]]));' "$FRAMES_FILE" "$1" "$2"
}

# Frames per second of one benchmark run, from its JSON report
kesl_rate() {
  node -e 'const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    const b = r.benchmarks.find((x) => x.name === process.argv[2]);
    if (!b || b.error_occurred) { console.error((b && b.error_message) || "no result"); process.exit(1); }
    console.log(Math.round(b.items_per_second));' "$1" "$2"
}

FRAMES=${KESL_BENCH_FRAMES:-$(node -e 'console.log(Object.keys(require(process.argv[1])).join(" "))' "$FRAMES_FILE")}
echo "pinned to cpu $CPU, $ROUNDS rounds"
for name in $FRAMES; do
  BENCH="BM_Frame_$name"
  SUBPROTOCOL=$(frame_field "$name" subprotocol)
  FRAME=$(frame_field "$name" frame)
  round=1
  while [ "$round" -le "$ROUNDS" ]; do
    taskset -c "$CPU" "$BUILD_DIR/ocpp/ocpp_bench_validator" --benchmark_filter="^$BENCH\$" \
      --benchmark_min_time=2 --benchmark_format=json >"$OUT/bench.json"
    kesl_rate "$OUT/bench.json" "$BENCH" >>"$OUT/$name.kesl"
    taskset -c "$CPU" node "$ROOT/ocpp/bench/ocpp_rpc_validator.js" 2 "$SUBPROTOCOL" "$FRAME" >>"$OUT/$name.rpc"
    printf '%s round %s: kesl %s, ocpp-rpc %s frames/s\n' "$name" "$round" "$(tail -n1 "$OUT/$name.kesl")" \
      "$(tail -n1 "$OUT/$name.rpc")"
    round=$((round + 1))
  done
done

# Medians of each side and of the ratios of the rounds (each taken under the same load)
node -e 'const fs = require("fs");
  const values = (f) => fs.readFileSync(f, "utf8").trim().split("\n").map(Number);
  const median = (v) => { const s = [...v].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
  const m = (x) => (x / 1e6).toFixed(3);
  console.log("frame                kesl M frames/s  ocpp-rpc M frames/s  ratio");
  for (const name of process.argv.slice(2)) {
    const kesl = values(`${process.argv[1]}/${name}.kesl`), rpc = values(`${process.argv[1]}/${name}.rpc`);
    const ratio = median(kesl.map((k, i) => k / rpc[i]));
    console.log(`${name.padEnd(20)} ${m(median(kesl)).padStart(15)}  ${m(median(rpc)).padStart(19)}  ${ratio.toFixed(2)}x`);
  }' "$OUT" $FRAMES
