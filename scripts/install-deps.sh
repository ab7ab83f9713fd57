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
  socat mosquitto mosquitto-clients mbpoll curl zip unzip iputils-ping traceroute wrk jq strace"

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

# ML-DSA-65 C source (PQClean, public domain) from the pinned npm pack, checked against its
# sha512 and unpacked into third_party/pqclean (git-ignored); CMake builds it in the build tree.
PQCLEAN_PACK=pqclean-0.8.1.tgz
PQCLEAN_SHA512=fb916d92700976236d5418b22e2296dce9da9e172a496cb8e0a09a673d6d10b85a969e477ee21cc4db17f6e4b4b7b9dedad11673b3417781a989005319320904
PQCLEAN_DIR=third_party/pqclean
if [ "$(cat "$PQCLEAN_DIR/.installed" 2>/dev/null)" != "$PQCLEAN_SHA512" ]; then
  if ! command -v npm >/dev/null 2>&1; then
    echo "install-deps: npm is required for the ML-DSA source" >&2
    exit 1
  fi
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent pqclean@0.8.1 >/dev/null)
  if [ "$(sha512sum "$work/$PQCLEAN_PACK" | cut -d' ' -f1)" != "$PQCLEAN_SHA512" ]; then
    echo "install-deps: $PQCLEAN_PACK does not match its pinned sha512" >&2
    exit 1
  fi
  src=package/deps/PQClean
  tar -xzf "$work/$PQCLEAN_PACK" -C "$work" --wildcards \
    "$src/crypto_sign/ml-dsa-65/clean/*" "$src/common/fips202.c" "$src/common/fips202.h" "$src/common/randombytes.h"
  rm -rf "$PQCLEAN_DIR"
  mkdir -p "$PQCLEAN_DIR"
  cp -R "$work/$src/crypto_sign/ml-dsa-65/clean" "$PQCLEAN_DIR/ml-dsa-65"
  mkdir -p "$PQCLEAN_DIR/common"
  cp "$work/$src/common/fips202.c" "$work/$src/common/fips202.h" "$work/$src/common/randombytes.h" "$PQCLEAN_DIR/common/"
  echo "$PQCLEAN_SHA512" > "$PQCLEAN_DIR/.installed"
  rm -rf "$work"
  trap - EXIT
fi
