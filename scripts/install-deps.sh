#!/bin/sh
# Installs every Debian package the build, the service and the tests need,
# and the pinned npm test peers. Quick and quiet when everything is present.
set -eu
cd "$(dirname "$0")/.."

PACKAGES="cmake g++ ninja-build pkg-config ccache mold lld \
  libsqlite3-dev sqlite3 libssl-dev openssl zlib1g-dev \
  libwebsockets-dev libwebsocketpp-dev libboost-dev libboost-system-dev \
  libcpp-httplib-dev nlohmann-json3-dev rapidjson-dev libspdlog-dev libfmt-dev \
  libmodbus-dev libpaho-mqtt-dev libpaho-mqttpp-dev libgpiod-dev \
  libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev \
  socat mosquitto mosquitto-clients mbpoll curl zip unzip"

SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  echo "install-deps: installing:$missing"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

# npm test peers and the OCPP schema files (pinned by tools/package-lock.json)
if [ -f tools/package.json ]; then
  if ! command -v npm >/dev/null 2>&1; then
    echo "install-deps: npm is required for the test peers" >&2
    exit 1
  fi
  if [ ! -d tools/node_modules ] || [ tools/package-lock.json -nt tools/node_modules/.package-lock.json ]; then
    (cd tools && npm ci --silent --no-audit --no-fund)
  fi
fi
if [ -x tools/install-schemas.sh ]; then
  tools/install-schemas.sh
fi
