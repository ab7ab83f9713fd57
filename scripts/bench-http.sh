#!/bin/sh
# HTTP API speed side by side: builds the service and the bare cpp-httplib reference (Release,
# build/bench), starts the service in a scratch folder as the simulated station of
# scripts/sim-station.json (its charge points live, their cars coming and charging), gives the
# reference the service's own replies of GET /ping, /general/cp/list and /device/info, and runs
# wrk on each route against both, in rounds that alternate which server goes first, the servers
# pinned to their cores and wrk to others, all in a private network namespace (as root with
# root's rights, so that the service's LED thread has its real-time priority as on the station).
# Prints the medians of requests per second of both, the ratio of the medians, and the median
# p99 latency at the connection count.
# KESL_BENCH_CPU picks the servers' cores (a taskset list, default: the last core),
# KESL_BENCH_CLIENT_CPUS wrk's cores (default: the two cores below the servers' first one; one
# wrk thread per core), KESL_BENCH_ROUNDS the rounds (default 3), KESL_BENCH_SECONDS the length
# of each run (default 5), KESL_BENCH_CONNECTIONS the connections (default 64).
set -eu
cd "$(dirname "$0")/.."
. scripts/bench-common.sh
SECONDS_PER_RUN=${KESL_BENCH_SECONDS:-5}
CONNECTIONS=${KESL_BENCH_CONNECTIONS:-64}
ROUNDS=${KESL_BENCH_ROUNDS:-3}
FIRST_CPU=${CPU%%[-,]*}
CLIENT_CPUS=${KESL_BENCH_CLIENT_CPUS:-$((FIRST_CPU > 1 ? FIRST_CPU - 2 : 0))-$((FIRST_CPU > 1 ? FIRST_CPU - 1 : 0))}
# cores of a taskset list such as 11-12 or 3,5-6
WRK_THREADS=$(echo "$CLIENT_CPUS" | awk -F, '{n = 0; for (i = 1; i <= NF; i++) {split($i, r, "-"); n += (r[2] == "" ? 1 : r[2] - r[1] + 1)}; print n}')
SERVICE_PORT=18480
BARE_PORT=18481

if [ -z "${KESL_BENCH_IN_NETNS:-}" ]; then
  bench_build kesl-service firmware_http_bare_server
  UNSHARE="unshare -rn"
  [ "$(id -u)" = 0 ] && UNSHARE="unshare -n"
  KESL_BENCH_IN_NETNS=1 exec $UNSHARE sh -c 'ip link set lo up && exec "$@"' sh "$ROOT/scripts/bench-http.sh" "$@"
fi

OUT=$(mktemp -d)
SERVICE_PID=""
BARE_PID=""
cleanup() {
  # a server ended by the kill makes wait fail, which set -e must not take for the script's own
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null || true
  [ -n "$BARE_PID" ] && kill "$BARE_PID" 2>/dev/null && wait "$BARE_PID" 2>/dev/null || true
  rm -rf "$OUT"
}
trap cleanup EXIT INT TERM

mkdir -p "$OUT/station"
cp scripts/sim-station.json "$OUT/station/config.json"
ln -s "$ROOT/schemas" "$OUT/station/schemas"
(cd "$OUT/station" && KESL_ROOT_PREFIX="$OUT/station" KESL_HTTP_PORT=$SERVICE_PORT \
  exec taskset -c "$CPU" "$BUILD_DIR/firmware/kesl-service" >"$OUT/service.log" 2>&1) &
SERVICE_PID=$!
tries=0
until curl -fsS "http://127.0.0.1:$SERVICE_PORT/ping" >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ]; then echo "service did not answer" >&2; tail -20 "$OUT/service.log" >&2; exit 1; fi
  sleep 0.1
done
# The simulated charge points are registered and listed before anything is measured.
tries=0
until [ "$(curl -fsS "http://127.0.0.1:$SERVICE_PORT/general/cp/list" | grep -o '"internal_id"' | wc -l)" -ge 3 ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ]; then echo "no simulated charge points listed" >&2; tail -20 "$OUT/service.log" >&2; exit 1; fi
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
  taskset -c "$CLIENT_CPUS" wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" --latency "$1" >"$OUT/wrk" 2>&1
  rate=$(awk '/^Requests\/sec:/ {print $2}' "$OUT/wrk")
  p99=$(awk '$1 == "99%" {v = $2; if (v ~ /us$/) {sub(/us$/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)} else if (v ~ /s$/) {sub(/s$/, "", v); v *= 1000}; print v}' "$OUT/wrk")
  errors=$(awk '/Non-2xx|Socket errors/ {print}' "$OUT/wrk" | tr '\n' ' ')
  if [ -n "$errors" ]; then echo "  $1: $errors" >&2; fi
  echo "$rate $p99"
}

# median of the numbers of a file, one a line
median() { sort -g "$1" | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

echo "servers pinned to cpu $CPU, wrk ($WRK_THREADS threads) on $CLIENT_CPUS, $CONNECTIONS connections," \
  "${SECONDS_PER_RUN}s per run, $ROUNDS rounds"
i=0
for route in $ROUTES; do
  round=1
  while [ "$round" -le "$ROUNDS" ]; do
    # odd rounds measure the service first, even rounds the reference
    for side in $([ $((round % 2)) -eq 1 ] && echo "service bare" || echo "bare service"); do
      port=$SERVICE_PORT
      [ "$side" = bare ] && port=$BARE_PORT
      set -- $(run "http://127.0.0.1:$port$route")
      echo "$1" >>"$OUT/$side$i.rate"
      echo "$2" >>"$OUT/$side$i.p99"
      printf '%s round %s %s: %s req/s, p99 %sms\n' "$route" "$round" "$side" "$1" "$2"
    done
    round=$((round + 1))
  done
  i=$((i + 1))
done

printf '%-20s %14s %14s %7s %12s %12s\n' route "service req/s" "bare req/s" ratio "service p99" "bare p99"
i=0
for route in $ROUTES; do
  service_rate=$(median "$OUT/service$i.rate")
  bare_rate=$(median "$OUT/bare$i.rate")
  ratio=$(awk -v a="$service_rate" -v b="$bare_rate" 'BEGIN {printf "%.2f", a / b}')
  printf '%-20s %14s %14s %6sx %10sms %10sms\n' "$route" "$service_rate" "$bare_rate" "$ratio" \
    "$(median "$OUT/service$i.p99")" "$(median "$OUT/bare$i.p99")"
  i=$((i + 1))
done
