#!/bin/sh
# Sets up and runs the service on a simulated station: installs dependencies, builds it
# (Release, no sanitizers) and runs it in the working folder ./run/. A folder without a
# config.json gets scripts/sim-station.json: three simulated charge points running their
# automatic scenario, a simulated grid meter and a virtual card reader.
# The fixed target paths (/data/..., /proc/..., /dev/...) resolve under that folder.
# The run stays on this machine: where run/config.json does not say otherwise, discovery is
# bound to 127.0.0.1 (its multicast then leaves on loopback only) and the HTTP and websocket
# servers listen on 127.0.0.1, as Modbus-TCP does by default (README: joining a real group).
# Stop it with Ctrl+C. Extra arguments go to the service (for example --db other.db).
# KESL_CSMS_URL (ws://... or wss://... of an OCPP 1.6 central system) switches OCPP 1.6 on in
# run/config.json: "protocols"."ocpp" enabled, version "1.6", "ocpp16"."server_url" and the
# station identity "station_id" from KESL_STATION_ID (default "kesl-sim"); other keys stay.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${KESL_BUILD_DIR:-$ROOT/build/run}
RUN_DIR=${KESL_RUN_DIR:-$ROOT/run}
JOBS=${KESL_JOBS:-$(nproc)}

scripts/install-deps.sh

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DKESL_SANITIZE=OFF -DKESL_TESTS=OFF -DKESL_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target kesl-service

mkdir -p "$RUN_DIR"
if [ ! -e "$RUN_DIR/config.json" ]; then
  install -m 600 "$ROOT/scripts/sim-station.json" "$RUN_DIR/config.json"
fi
KESL_CONFIG="$RUN_DIR/config.json" node -e '
  const fs = require("fs");
  const file = process.env.KESL_CONFIG;
  const config = JSON.parse(fs.readFileSync(file, "utf8"));
  let changed = false;
  const loopback = (path) => {
    let node = config;
    for (const key of path.slice(0, -1)) {
      if (node[key] === undefined) node[key] = {};
      if (typeof node[key] !== "object" || node[key] === null || Array.isArray(node[key])) return;
      node = node[key];
    }
    const last = path[path.length - 1];
    if (node[last] === undefined) {
      node[last] = "127.0.0.1";
      changed = true;
    }
  };
  loopback(["group", "discovery_bind_address"]);
  loopback(["services", "http", "ip"]);
  loopback(["services", "websocket", "bind_address"]);
  if (changed) {
    fs.writeFileSync(file, JSON.stringify(config, null, 2) + "\n", { mode: 0o600 });
    fs.chmodSync(file, 0o600);
  }
'
if [ -n "${KESL_CSMS_URL:-}" ]; then
  KESL_CONFIG="$RUN_DIR/config.json" KESL_STATION_ID="${KESL_STATION_ID:-kesl-sim}" node -e '
    const fs = require("fs");
    const file = process.env.KESL_CONFIG;
    const config = JSON.parse(fs.readFileSync(file, "utf8"));
    config.protocols = config.protocols || {};
    const ocpp = (config.protocols.ocpp = config.protocols.ocpp || {});
    ocpp.enabled = true;
    ocpp.version = "1.6";
    ocpp.station_id = process.env.KESL_STATION_ID;
    ocpp.ocpp16 = Object.assign(ocpp.ocpp16 || {}, { server_url: process.env.KESL_CSMS_URL });
    fs.writeFileSync(file, JSON.stringify(config, null, 2) + "\n", { mode: 0o600 });
    fs.chmodSync(file, 0o600);
  '
fi
# The OCPP stack reads its message schemas from the working folder
[ -e "$RUN_DIR/schemas" ] || ln -s "$ROOT/schemas" "$RUN_DIR/schemas"
cd "$RUN_DIR"
KESL_ROOT_PREFIX="$RUN_DIR" exec "$BUILD_DIR/firmware/kesl-service" "$@"
