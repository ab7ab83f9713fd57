#!/bin/sh
# HTTP API speed side by side: builds the service and the bare cpp-httplib reference (Release,
# build/bench), starts the service in a scratch folder, gives the reference the service's own
# replies of GET /ping, /general/cp/list and /device/info, and runs wrk on each route against
# both, each server pinned to one core and wrk to others. Prints requests per second of both,
# the ratio, and the p99 latency at 64 connections.
# KESL_BENCH_CPU picks the servers' core (default: the last one), KESL_BENCH_SECONDS the length
# of each run (default 5), KESL_BENCH_CONNECTIONS the connections (default 64).
set -eu
cd "$(dirname "$0")/.."
. scripts/bench-common.sh
SECONDS_PER_RUN=${KESL_BENCH_SECONDS:-5}
CONNECTIONS=${KESL_BENCH_CONNECTIONS:-64}
CLIENT_CPUS=0-$((CPU > 4 ? 3 : CPU - 1))
SERVICE_PORT=18480
BARE_PORT=18481

bench_build kesl-service firmware_http_bare_server

OUT=$(mktemp -d)
SERVICE_PID=""
BARE_PID=""
cleanup() {
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null
  [ -n "$BARE_PID" ] && kill "$BARE_PID" 2>/dev/null && wait "$BARE_PID" 2>/dev/null
  rm -rf "$OUT"
}
trap cleanup EXIT INT TERM

mkdir -p "$OUT/station"
(cd "$OUT/station" && KESL_ROOT_PREFIX="$OUT/station" KESL_HTTP_PORT=$SERVICE_PORT \
  exec taskset -c "$CPU" "$BUILD_DIR/firmware/kesl-service" >"$OUT/service.log" 2>&1) &
SERVICE_PID=$!
tries=0
until curl -fsS "http://127.0.0.1:$SERVICE_PORT/ping" >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ]; then echo "service did not answer" >&2; tail -20 "$OUT/service.log" >&2; exit 1; fi
  sleep 0.1
done

ROUTES="/ping /general/cp/list /device/info"
ARGS=""
i=0
for route in $ROUTES; do
  curl -fsS "http://127.0.0.1:$SERVICE_PORT$route" >"$OUT/body$i"
  ARGS="$ARGS $route=$OUT/body$i"
  i=$((i + 1))
done
# shellcheck disable=SC2086
taskset -c "$CPU" "$BUILD_DIR/firmware/firmware_http_bare_server" $BARE_PORT $ARGS &
BARE_PID=$!
until curl -fsS "http://127.0.0.1:$BARE_PORT/ping" >/dev/null 2>&1; do sleep 0.1; done

# "<requests/s> <p99 ms>" of one wrk run
run() {
  taskset -c "$CLIENT_CPUS" wrk -t4 -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" --latency "$1" >"$OUT/wrk" 2>&1
  rate=$(awk '/^Requests\/sec:/ {print $2}' "$OUT/wrk")
  p99=$(awk '$1 == "99%" {v = $2; if (v ~ /us$/) {sub(/us$/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)} else if (v ~ /s$/) {sub(/s$/, "", v); v *= 1000}; print v}' "$OUT/wrk")
  errors=$(awk '/Non-2xx|Socket errors/ {print}' "$OUT/wrk" | tr '\n' ' ')
  echo "$rate $p99 $errors"
}

echo "servers pinned to cpu $CPU, wrk on $CLIENT_CPUS, $CONNECTIONS connections, ${SECONDS_PER_RUN}s per run"
printf '%-20s %14s %14s %7s %12s %12s\n' route "service req/s" "bare req/s" ratio "service p99" "bare p99"
for route in $ROUTES; do
  set -- $(run "http://127.0.0.1:$SERVICE_PORT$route")
  service_rate=$1 service_p99=$2
  set -- $(run "http://127.0.0.1:$BARE_PORT$route")
  bare_rate=$1 bare_p99=$2
  ratio=$(awk -v a="$service_rate" -v b="$bare_rate" 'BEGIN {printf "%.2f", a / b}')
  printf '%-20s %14s %14s %6sx %10sms %10sms\n' "$route" "$service_rate" "$bare_rate" "$ratio" "$service_p99" "$bare_p99"
done
