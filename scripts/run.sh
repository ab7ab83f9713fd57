#!/bin/sh
# Sets up and runs the service on a simulated station: installs dependencies, builds it
# (Release, no sanitizers) and runs it in the working folder ./run/. A folder without a
# config.json gets scripts/sim-station.json: three simulated charge points running their
# automatic scenario, a simulated grid meter, a virtual card reader and two buttons with
# their LEDs.
# The fixed target paths (/data/..., /proc/..., /dev/...) resolve under that folder.
# The run stays on this machine: where run/config.json does not say otherwise, discovery is
# bound to 127.0.0.1 (its multicast then leaves on loopback only) and the HTTP and websocket
# servers listen on 127.0.0.1, as Modbus-TCP does by default (README: joining a real group).
# Stop it with Ctrl+C. Extra arguments go to the service (for example --db other.db).
# KESL_CSMS_URL (ws://... or wss://... of an OCPP 1.6 central system) switches OCPP 1.6 on for
# this run only: "protocols"."ocpp" enabled, version "1.6", "ocpp16"."server_url" and the
# station identity "station_id" from KESL_STATION_ID (default "kesl-sim") are written into
# run/config.json with their previous values in run/.run-override.json, and put back when the
# service ends (or, after a kill, at the next start of this script) unless they were changed
# meanwhile; other keys stay.
# A run/config.json that is not JSON stops the script before anything is built or changed.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${KESL_BUILD_DIR:-$ROOT/build/run}
RUN_DIR=${KESL_RUN_DIR:-$ROOT/run}
case $RUN_DIR in /*) ;; *) RUN_DIR=$ROOT/$RUN_DIR ;; esac
JOBS=${KESL_JOBS:-$(nproc)}
CONFIG=$RUN_DIR/config.json
OVERRIDE=$RUN_DIR/.run-override.json

# Ends the script with the file's name and the place of the fault when it is no JSON object.
check_config() {
  KESL_CONFIG="$CONFIG" node -e '
    const fs = require("fs");
    const file = process.env.KESL_CONFIG;
    const text = fs.readFileSync(file, "utf8");
    try {
      const config = JSON.parse(text);
      if (typeof config !== "object" || config === null || Array.isArray(config)) throw new Error("its top level is not an object");
    } catch (e) {
      let where = "";
      const at = /at position (\d+)/.exec(e.message);
      if (at) {
        const before = text.slice(0, Number(at[1]));
        const line = before.split("\n").length;
        where = "line " + line + ", column " + (before.length - before.lastIndexOf("\n")) + ": ";
      }
      const why = e.message.replace(/ in JSON at position \d+.*$/, "").replace(/^Unexpected end of JSON input$/, "the text ends early");
      process.stderr.write("scripts/run.sh: " + file + " is not valid JSON (" + where + why + "); fix it, or remove it to start again from scripts/sim-station.json\n");
      process.exit(1);
    }
  '
}

# Ends the script when a service runs in the folder (it holds the lock file).
check_free() {
  if [ -e "$RUN_DIR/.lock" ] && ! flock -n "$RUN_DIR/.lock" true; then
    echo "scripts/run.sh: $RUN_DIR is in use by kesl-service pid $(cat "$RUN_DIR/.lock" 2>/dev/null || echo unknown)" >&2
    exit 1
  fi
}

# Puts back the keys a KESL_CSMS_URL run wrote, where they still hold what it wrote.
restore_override() {
  [ -e "$OVERRIDE" ] || return 0
  KESL_CONFIG="$CONFIG" KESL_OVERRIDE="$OVERRIDE" node -e '
    const fs = require("fs");
    const record = JSON.parse(fs.readFileSync(process.env.KESL_OVERRIDE, "utf8"));
    const file = process.env.KESL_CONFIG;
    const config = JSON.parse(fs.readFileSync(file, "utf8"));
    let changed = false;
    for (const entry of record.keys) {
      let node = config;
      for (const key of entry.path.slice(0, -1)) node = node && typeof node === "object" ? node[key] : undefined;
      const last = entry.path[entry.path.length - 1];
      if (!node || typeof node !== "object" || JSON.stringify(node[last]) !== JSON.stringify(entry.set)) continue;
      if (entry.previous === undefined) delete node[last]; else node[last] = entry.previous;
      changed = true;
    }
    if (changed) {
      fs.writeFileSync(file, JSON.stringify(config, null, 2) + "\n", { mode: 0o600 });
      fs.chmodSync(file, 0o600);
    }
  '
  rm -f "$OVERRIDE"
}

check_free
if [ -e "$CONFIG" ] && command -v node >/dev/null 2>&1; then check_config; fi

scripts/install-deps.sh

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DKESL_SANITIZE=OFF -DKESL_TESTS=OFF -DKESL_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target kesl-service

mkdir -p "$RUN_DIR"
if [ ! -e "$CONFIG" ]; then
  install -m 600 "$ROOT/scripts/sim-station.json" "$CONFIG"
fi
check_free
check_config
restore_override
KESL_CONFIG="$CONFIG" node -e '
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
  KESL_CONFIG="$CONFIG" KESL_OVERRIDE="$OVERRIDE" KESL_STATION_ID="${KESL_STATION_ID:-kesl-sim}" node -e '
    const fs = require("fs");
    const file = process.env.KESL_CONFIG;
    const config = JSON.parse(fs.readFileSync(file, "utf8"));
    config.protocols = config.protocols || {};
    const ocpp = (config.protocols.ocpp = config.protocols.ocpp || {});
    ocpp.ocpp16 = ocpp.ocpp16 || {};
    const wanted = [
      [["protocols", "ocpp", "enabled"], ocpp, "enabled", true],
      [["protocols", "ocpp", "version"], ocpp, "version", "1.6"],
      [["protocols", "ocpp", "station_id"], ocpp, "station_id", process.env.KESL_STATION_ID],
      [["protocols", "ocpp", "ocpp16", "server_url"], ocpp.ocpp16, "server_url", process.env.KESL_CSMS_URL],
    ];
    const keys = wanted.map(([path, node, key, value]) => ({ path, previous: node[key], set: value }));
    // The record first: a kill between the two writes leaves nothing that is not put back.
    fs.writeFileSync(process.env.KESL_OVERRIDE, JSON.stringify({ keys }, null, 2) + "\n", { mode: 0o600 });
    for (const [, node, key, value] of wanted) node[key] = value;
    fs.writeFileSync(file, JSON.stringify(config, null, 2) + "\n", { mode: 0o600 });
    fs.chmodSync(file, 0o600);
  '
fi
# The OCPP stack reads its message schemas from the working folder
[ -e "$RUN_DIR/schemas" ] || ln -s "$ROOT/schemas" "$RUN_DIR/schemas"
cd "$RUN_DIR"
if [ ! -e "$OVERRIDE" ]; then
  KESL_ROOT_PREFIX="$RUN_DIR" exec "$BUILD_DIR/firmware/kesl-service" "$@"
fi
# Ctrl+C reaches the service itself; the script waits for its end to put the keys back.
trap ':' INT TERM
status=0
KESL_ROOT_PREFIX="$RUN_DIR" "$BUILD_DIR/firmware/kesl-service" "$@" || status=$?
cd "$ROOT"
restore_override
exit "$status"
